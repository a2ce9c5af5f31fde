// SPDX-License-Identifier: GPL-2.0-or-later
// The bond file: the keys that the kernel handed over for each node that the router bonded with
// (New Long Term Key, New Identity Resolving Key), kept so that they can be loaded back (Load
// Long Term Keys, Load Identity Resolving Keys) after a restart or a reboot and the node relinks
// by encryption, without a passkey.
//
// The format: plain text, one record per line, fields separated by blanks (spaces or tabs, any
// number; blanks at either end and a CR before the newline are allowed):
//
//   ltk ADDRESS TYPE key-type=K central=C size=S ediv=0xHHHH rand=<16 hex> value=<32 hex>
//   irk ADDRESS TYPE value=<32 hex>
//
// ADDRESS is the node's identity address in its usual text form (most significant byte first,
// either case), TYPE `public` or `random`. After these three words the named fields come in any
// order, each exactly once: an ltk takes all six, an irk only value. K is 0 to 4 (0/1 legacy
// unauthenticated/authenticated, 2/3 P-256 unauthenticated/authenticated, 4 P-256 debug), C 0 or
// 1, S 7 to 16 (decimal, at most three digits); ediv is four hex digits after 0x; rand and value
// are the bytes as the management channel carries them, first byte first, two hex digits each,
// either case. The writer writes exactly this order, lower-case hex and single spaces.
// A line that is empty or blank, or whose first non-blank character is `#`, is no record and no
// damage. Every other line is a record or damaged. Strict on purpose, because a record goes to the
// kernel as a key: a line with an unknown kind or type word, a malformed address, a field missing,
// repeated, unknown (also one of the other kind's) or garbled, hex of the wrong length, or a value
// out of range is damaged and skipped whole; so is a random address that is not static (the two
// top bits set), which is no identity address: Linux 6.12 refuses a whole Load Identity Resolving
// Keys for one such key. The kernel itself skips debug keys (4) when they are loaded.
//
// The file is /etc/bluetooth/quillond.bonds, root's alone: created 0600 whatever the umask, and
// every rewrite gives it mode 0600 and keeps its owner. A file found open to others (any bit of
// 077) is made private (mode & 0600) with one line on standard error; should that fail, the
// line says so, and the keys are still used.
//
// Concurrency: the store's protocol (whitelist/store.h), as for the whitelist: readers take a
// read lock, writers a write lock and rewrite through quillond.bonds.swp, which they rename over
// the file. A rewrite keeps every line that it does not replace or forget, byte for byte
// (comments, other nodes, damaged lines), and leaves the file alone when nothing changes.
// Each operation waits for other processes at most max_wait_ms (default bonds_wait_ms; 0 not at
// all, a negative value without a limit, announced after a few seconds as the whitelist commands
// do); a stop request does not cut the wait short, the limit does. After a wait that ran out the
// operation did nothing and said so in one line naming the process in the way: the caller (the
// daemon) keeps what it has and tries again later.
//
// Nothing here throws or uses the C++ library's containers: no exception support in quillond.
#pragma once

#include "common/address.h"
#include "whitelist/rule.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

inline constexpr char bonds_path[] = "/etc/bluetooth/quillond.bonds";
inline constexpr char bonds_lock_path[] = "/etc/bluetooth/quillond.bonds.swp";
inline constexpr std::size_t bond_key_bytes = 16;
inline constexpr std::size_t bond_rand_bytes = 8;
// The longest that an operation on the bond file waits for another process, by default.
inline constexpr int bonds_wait_ms = 2000;
// The most nodes (address and type) that a store lets the file hold: a router links at most a
// handful at once, and a file that grows without end would be read at every start.
inline constexpr std::size_t bonds_max_nodes = 256;
// The most records of one node in one store: a legacy pairing gives two keys and an IRK.
inline constexpr std::size_t bonds_max_node_records = 4;

enum class bond_kind : uint8_t { ltk, irk };

// One key the kernel handed over for a bonded node, with the fields Load Long Term Keys and
// Load Identity Resolving Keys take back. Addresses are identity addresses (public or static
// random), least significant byte first as on the wire.
struct bond_record {
    bond_kind kind = bond_kind::ltk;
    uint8_t address[address_bytes] = {};
    address_type type = address_type::le_public;
    uint8_t key_type = 0; // ltk: 0/1 legacy unauthenticated/authenticated, 2/3 P-256, 4 debug
    uint8_t central = 0;  // ltk: the management channel's Central field
    uint8_t encryption_size = 0;        // ltk
    uint16_t ediv = 0;                  // ltk, in the CPU's order (get_le16 of the wire field)
    uint8_t rand[bond_rand_bytes] = {}; // ltk, as on the wire
    uint8_t value[bond_key_bytes] = {}; // as on the wire

    friend bool operator==(const bond_record &, const bond_record &) = default;
};

// Whether two addresses with their types name the same node.
inline bool same_bond_node(const uint8_t (&a)[address_bytes], address_type a_type,
                           const uint8_t (&b)[address_bytes], address_type b_type)
{
    return a_type == b_type && std::memcmp(a, b, address_bytes) == 0;
}
inline bool same_bond_node(const bond_record &a, const bond_record &b)
{
    return same_bond_node(a.address, a.type, b.address, b.type);
}

// True for a record that the file can hold and the kernel takes: the ranges above, and a random
// address only when it is static. An irk's ltk fields are not looked at (the file does not hold
// them; bonds_parse gives them as 0).
bool bond_record_valid(const bond_record &record);

// The records of a file, in file order. Owns its storage; aborts when memory runs out, as plain
// new does.
class bond_list
{
  public:
    bond_list() = default;
    bond_list(const bond_list &) = delete;
    bond_list &operator=(const bond_list &) = delete;
    ~bond_list();

    std::span<const bond_record> records() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void add(const bond_record &record);
    void clear() { size_ = 0; }
    void swap(bond_list &other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

  private:
    bond_record *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Pure: adds the records of a file's text to out, and returns the number of damaged lines that
// are no record (each skipped; the good ones around them are kept).
std::size_t bonds_parse(std::string_view text, bond_list &out);
// Pure: the text of the records, one line each in the writer's form, handed to the sink piece by
// piece. bonds_parse gives back every valid record as it was.
void bonds_format(std::span<const bond_record> records, text_sink_func sink, void *user_data);

// The file. A missing file is an empty list (true, nothing said). An unreadable one (no
// permission, a directory in its place, locked beyond the wait) says so in one line on standard
// error and gives an empty list (false). Damaged records are skipped with one line naming how
// many (true, the good ones kept).
// `stamp`, when given, receives the stamp (bonds_stamp) of the file that was read, 0 for none.
bool bonds_load(bond_list &out, int max_wait_ms = bonds_wait_ms, long long *stamp = nullptr);
// A token that changes whenever the file does: each store and forget renames a new file in, and
// an edit in place changes its time or size. 0 while there is no file. Cheap (one stat), for a
// daemon that loads the file again when another process (rmwl, clearwl) changed it: compare it
// with the stamp of the last load.
long long bonds_stamp();

// Replaces every record of the node(s) these records name (address and type) by these records
// (every line whose second and third words name such a node goes, a damaged one too),
// atomically: the file is written whole into a new file in the same directory (mode 0600, owner
// root or the old file's owner), synced, renamed over the old one, and the directory synced. On
// any failure (a full disk, a wait that ran out, a record that is not valid, more than
// bonds_max_node_records records of one node, a new node beyond bonds_max_nodes) the old file
// stays as it was and one line says why (false). Nothing torn, ever. Give all keys of one pairing
// in one call: a later call for the same node drops what an earlier one stored.
bool bonds_store(std::span<const bond_record> records, int max_wait_ms = bonds_wait_ms);

// Forgets every record of the address (any type), and every damaged line that names it (its
// second word): nothing of its keys stays. True when the file no longer holds it (also when
// there was nothing to forget or no file, which is not created); false after one line.
bool bonds_forget(std::string_view address_text, int max_wait_ms = bonds_wait_ms);
// The same for several addresses, in one rewrite.
bool bonds_forget(std::span<const address_text> addresses, int max_wait_ms = bonds_wait_ms);
