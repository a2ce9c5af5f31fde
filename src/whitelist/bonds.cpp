// SPDX-License-Identifier: GPL-2.0-or-later
#include "whitelist/bonds.h"

#include "common/descriptor.h"
#include "whitelist/store.h"
#include "whitelist/text.h"
#include "whitelist/whitelist.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// ---- The text: pure ----

constexpr std::string_view kind_word(bond_kind kind)
{
    return kind == bond_kind::irk ? "irk" : "ltk";
}

constexpr std::string_view type_word(address_type type)
{
    return type == address_type::le_random ? "random" : "public";
}

// The line without its newline and the CR before it.
std::string_view line_body(std::string_view line)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// The next blank-separated word from `at` on (empty at the end of the line); `at` moves past it.
std::string_view next_word(std::string_view line, std::size_t &at)
{
    while (at < line.size() && is_blank(line[at]))
        ++at;
    const std::size_t start = at;
    while (at < line.size() && !is_blank(line[at]))
        ++at;
    return part(line, start, at - start);
}

// True for a line that holds no record: blank, or a comment.
bool holds_no_record(std::string_view body)
{
    std::size_t at = 0;
    const std::string_view first = next_word(body, at);
    return first.empty() || first[0] == '#';
}

bool parse_type(std::string_view word, address_type &type)
{
    if (word == type_word(address_type::le_public))
        type = address_type::le_public;
    else if (word == type_word(address_type::le_random))
        type = address_type::le_random;
    else
        return false;
    return true;
}

// Exactly two hex digits per byte.
bool parse_hex(std::string_view text, std::span<uint8_t> bytes)
{
    if (text.size() != 2 * bytes.size())
        return false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = address_detail::hex_value(text[2 * i]);
        const int low = address_detail::hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

// One to three decimal digits, no sign.
bool parse_small_number(std::string_view text, unsigned lowest, unsigned highest, uint8_t &out)
{
    if (text.empty() || text.size() > 3)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < lowest || value > highest)
        return false;
    out = static_cast<uint8_t>(value);
    return true;
}

bool parse_ediv(std::string_view text, uint16_t &out)
{
    uint8_t bytes[2];
    if (part(text, 0, 2) != "0x" || !parse_hex(part(text, 2), bytes))
        return false;
    out = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    return true;
}

// Each field's bit in the set of those seen.
constexpr unsigned field_key_type = 1u << 0;
constexpr unsigned field_central = 1u << 1;
constexpr unsigned field_size = 1u << 2;
constexpr unsigned field_ediv = 1u << 3;
constexpr unsigned field_rand = 1u << 4;
constexpr unsigned field_value = 1u << 5;
constexpr unsigned ltk_fields =
    field_key_type | field_central | field_size | field_ediv | field_rand | field_value;
constexpr unsigned irk_fields = field_value;

// One `name=value` word into the record; the field it set, or 0 when it is no field of the
// kind or its value is garbled.
unsigned parse_field(std::string_view word, bond_record &record)
{
    const std::size_t equals = word.find('=');
    if (equals == std::string_view::npos)
        return 0;
    const std::string_view name = part(word, 0, equals);
    const std::string_view value = part(word, equals + 1);
    if (name == "value")
        return parse_hex(value, record.value) ? field_value : 0u;
    if (record.kind != bond_kind::ltk)
        return 0;
    if (name == "key-type")
        return parse_small_number(value, 0, 4, record.key_type) ? field_key_type : 0u;
    if (name == "central")
        return parse_small_number(value, 0, 1, record.central) ? field_central : 0u;
    if (name == "size")
        return parse_small_number(value, 7, 16, record.encryption_size) ? field_size : 0u;
    if (name == "ediv")
        return parse_ediv(value, record.ediv) ? field_ediv : 0u;
    if (name == "rand")
        return parse_hex(value, record.rand) ? field_rand : 0u;
    return 0;
}

// A line that is neither blank nor a comment: true with the record when it is a whole, valid one.
bool parse_record(std::string_view body, bond_record &record)
{
    record = {};
    std::size_t at = 0;
    const std::string_view kind = next_word(body, at);
    if (kind == kind_word(bond_kind::ltk))
        record.kind = bond_kind::ltk;
    else if (kind == kind_word(bond_kind::irk))
        record.kind = bond_kind::irk;
    else
        return false;
    if (!parse_address(next_word(body, at), record.address) ||
        !parse_type(next_word(body, at), record.type))
        return false;
    unsigned seen = 0;
    for (std::string_view word = next_word(body, at); !word.empty(); word = next_word(body, at)) {
        const unsigned set = parse_field(word, record);
        if (set == 0 || (seen & set) != 0)
            return false;
        seen |= set;
    }
    return seen == (record.kind == bond_kind::ltk ? ltk_fields : irk_fields) &&
           bond_record_valid(record);
}

char *put_hex(char *out, std::span<const uint8_t> bytes)
{
    for (uint8_t byte : bytes) {
        *out++ = "0123456789abcdef"[byte >> 4];
        *out++ = "0123456789abcdef"[byte & 0x0F];
    }
    return out;
}

// The longest record line: an ltk with a random address and every field at its widest, its
// newline and a NUL.
constexpr std::size_t record_line_size = 160;

std::size_t format_record(const bond_record &record, char (&out)[record_line_size])
{
    const address_text address = format_address(record.address);
    const std::string_view type = type_word(record.type);
    int length = 0;
    if (record.kind == bond_kind::irk) {
        char value[2 * bond_key_bytes + 1] = {};
        put_hex(value, record.value);
        length = std::snprintf(out, sizeof out, "irk %s %.*s value=%s\n", address.c_str(),
                               static_cast<int>(type.size()), type.data(), value);
    } else {
        char rand[2 * bond_rand_bytes + 1] = {};
        char value[2 * bond_key_bytes + 1] = {};
        put_hex(rand, record.rand);
        put_hex(value, record.value);
        length = std::snprintf(out, sizeof out,
                               "ltk %s %.*s key-type=%u central=%u size=%u ediv=0x%04x rand=%s "
                               "value=%s\n",
                               address.c_str(), static_cast<int>(type.size()), type.data(),
                               static_cast<unsigned>(record.key_type),
                               static_cast<unsigned>(record.central),
                               static_cast<unsigned>(record.encryption_size),
                               static_cast<unsigned>(record.ediv), rand, value);
    }
    return length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof out - 1);
}

// ---- The file ----

constexpr stored_file bonds_file = {
    .path = bonds_path,
    .lock_path = bonds_lock_path,
    .directory = whitelist_directory,
    .create_mode = 0600,
    .rewrite_mode = 0600,
    .rewriting = "is rewriting the bond file through",
    .open_failed = "Open bond file failed",
    .read_failed = "Read bond file failed",
    .open_new_failed = "Open new bond file failed",
    .write_new_failed = "Write new bond file failed",
    .rename_failed = "Rename bond file failed",
    .sync_directory_failed = "Sync bond file directory failed",
};

// The first line of a file that a store creates.
constexpr std::string_view file_heading =
    "# quillond's bonds: the keys of each node it bonded with, one per line. Secret: root's "
    "alone, mode 0600.\n";

waiting bond_wait(int max_wait_ms)
{
    waiting wait;
    wait.limit_ms = max_wait_ms;
    // The keys of a pairing just made are worth the bounded wait also when a stop comes.
    wait.stoppable = false;
    return wait;
}

// The line for a wait that ran out; `what` says what was not done.
void say_busy(const waiting &wait, const char *what)
{
    if (wait.holder > 0)
        std::fprintf(stderr, "Bond file is locked by process %d: %s\n",
                     static_cast<int>(wait.holder), what);
    else
        std::fprintf(stderr, "Bond file is locked: %s\n", what);
}

// Opens and reads the file under a lock. False after its line; `missing` for no file where it
// is not to be created.
bool read_bonds(waiting &wait, lock_kind kind, when_missing if_missing, descriptor &fd,
                file_text &text, open_outcome &outcome, const char *not_done)
{
    if (read_current(bonds_file, wait, kind, if_missing, fd, text, outcome))
        return true;
    if (outcome == open_outcome::out_of_time || outcome == open_outcome::stopped)
        say_busy(wait, not_done);
    return false;
}

// Secrets stay root's: a file open to others is made private.
void keep_private(int fd)
{
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || (st.st_mode & 077) == 0)
        return;
    const unsigned wide = st.st_mode & 07777;
    const unsigned tight = st.st_mode & 0600;
    if (fchmod(fd, tight) == 0)
        std::fprintf(stderr, "%s was open to other users (mode %04o): made %04o\n", bonds_path,
                     wide, tight);
    else
        std::fprintf(stderr,
                     "%s is open to other users (mode %04o) and could not be made private: %s\n",
                     bonds_path, wide, std::strerror(errno));
}

// The address and type that a line names in its second and third words; false when its second
// word is no address (the type is left alone when the third is no type).
bool line_names(std::string_view body, uint8_t (&address)[address_bytes], address_type &type,
                bool &has_type)
{
    std::size_t at = 0;
    next_word(body, at);
    if (!parse_address(next_word(body, at), address))
        return false;
    has_type = parse_type(next_word(body, at), type);
    return true;
}

// The number of distinct nodes among the records: each record counts unless an earlier one names
// its node. A file holds a few hundred records at most, and a plain count costs less flash than
// a sort.
std::size_t count_nodes(std::span<const bond_record> records)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        bool earlier = false;
        for (std::size_t j = 0; j < i && !earlier; ++j)
            earlier = same_bond_node(records[j], records[i]);
        count += earlier ? 0 : 1;
    }
    return count;
}

void append_to(std::string_view piece, void *user_data)
{
    static_cast<file_text *>(user_data)->append(piece);
}

// Writes the new content through the lock file and renames it over the file. False after its
// line; the old file stays.
bool rewrite_bonds(int locked_fd, waiting &wait, std::string_view content)
{
    rewrite work;
    if (!begin_rewrite(bonds_file, locked_fd, wait, work))
        return false;
    std::fwrite(content.data(), 1, content.size(), work.stream.get());
    return commit_rewrite(bonds_file, work);
}

// The text that a forget or store keeps of the old one: every line for which `drops` is false.
template <class Drops>
void keep_lines(std::string_view old, file_text &kept, bond_list *kept_records, Drops drops)
{
    for (std::size_t at = 0; at < old.size();) {
        const std::string_view line = line_at(old, at);
        at += line.size();
        const std::string_view body = line_body(line);
        if (drops(body))
            continue;
        kept.append(line);
        bond_record record;
        if (kept_records != nullptr && !holds_no_record(body) && parse_record(body, record))
            kept_records->add(record);
    }
}

} // namespace

bool bond_record_valid(const bond_record &record)
{
    // Only a static random address is an identity address.
    if (record.type == address_type::le_random &&
        (record.address[address_bytes - 1] & 0xC0) != 0xC0)
        return false;
    if (record.kind == bond_kind::irk)
        return true;
    return record.kind == bond_kind::ltk && record.key_type <= 4 && record.central <= 1 &&
           record.encryption_size >= 7 && record.encryption_size <= bond_key_bytes;
}

bond_list::~bond_list()
{
    std::free(data_);
}

void bond_list::add(const bond_record &record)
{
    if (size_ == capacity_) {
        const std::size_t grown = capacity_ == 0 ? 16 : capacity_ * 2;
        auto *bigger = static_cast<bond_record *>(std::realloc(data_, grown * sizeof(bond_record)));
        if (bigger == nullptr)
            std::abort();
        data_ = bigger;
        capacity_ = grown;
    }
    data_[size_++] = record;
}

std::size_t bonds_parse(std::string_view text, bond_list &out)
{
    std::size_t damaged = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::string_view line = line_at(text, at);
        at += line.size();
        const std::string_view body = line_body(line);
        if (holds_no_record(body))
            continue;
        bond_record record;
        if (parse_record(body, record))
            out.add(record);
        else
            ++damaged;
    }
    return damaged;
}

void bonds_format(std::span<const bond_record> records, text_sink_func sink, void *user_data)
{
    for (const bond_record &record : records) {
        char line[record_line_size];
        sink({line, format_record(record, line)}, user_data);
    }
}

namespace
{

long long stamp_of(const struct stat &st)
{
    // Mixed, not divided: no 64-bit division on a 32-bit router's CPU.
    const auto mix = [](unsigned long long a, unsigned long long b) {
        return (a ^ b) * 0x100000001B3ull;
    };
    unsigned long long h = 0xCBF29CE484222325ull;
    h = mix(h, static_cast<unsigned long long>(st.st_dev));
    h = mix(h, static_cast<unsigned long long>(st.st_ino));
    h = mix(h, static_cast<unsigned long long>(st.st_size));
    h = mix(h, static_cast<unsigned long long>(st.st_mtim.tv_sec));
    h = mix(h, static_cast<unsigned long long>(st.st_mtim.tv_nsec));
    const auto stamp = static_cast<long long>(h & 0x7FFFFFFFFFFFFFFFull);
    return stamp == 0 ? 1 : stamp;
}

} // namespace

long long bonds_stamp()
{
    struct stat st {
    };
    return stat(bonds_path, &st) == 0 ? stamp_of(st) : 0;
}

bool bonds_load(bond_list &out, int max_wait_ms, long long *stamp)
{
    out.clear();
    if (stamp != nullptr)
        *stamp = 0;
    waiting wait = bond_wait(max_wait_ms);
    descriptor fd(-1);
    file_text text;
    open_outcome outcome;
    if (!read_bonds(wait, lock_kind::read, when_missing::leave, fd, text, outcome,
                    "no bonds loaded"))
        return outcome == open_outcome::missing;
    keep_private(fd.get());
    struct stat st {
    };
    if (stamp != nullptr && fstat(fd.get(), &st) == 0)
        *stamp = stamp_of(st);
    fd.reset();
    const std::size_t damaged = bonds_parse(text.view(), out);
    if (damaged > 0)
        std::fprintf(stderr, "%zu damaged line%s in %s skipped\n", damaged, damaged == 1 ? "" : "s",
                     bonds_path);
    return true;
}

bool bonds_store(std::span<const bond_record> records, int max_wait_ms)
{
    if (records.empty())
        return true;
    char not_done[64];
    std::snprintf(not_done, sizeof not_done, "keys of %s not stored",
                  format_address(records[0].address).c_str());
    for (const bond_record &record : records) {
        if (!bond_record_valid(record)) {
            std::fprintf(stderr, "Keys of %s not stored: a record is not valid\n",
                         format_address(record.address).c_str());
            return false;
        }
        std::size_t of_node = 0;
        for (const bond_record &other : records)
            of_node += same_bond_node(record, other) ? 1 : 0;
        if (of_node > bonds_max_node_records) {
            std::fprintf(stderr, "Keys of %s not stored: more than %zu records for one node\n",
                         format_address(record.address).c_str(), bonds_max_node_records);
            return false;
        }
    }

    waiting wait = bond_wait(max_wait_ms);
    descriptor fd(-1);
    file_text old;
    open_outcome outcome;
    if (!read_bonds(wait, lock_kind::write, when_missing::create, fd, old, outcome, not_done))
        return false;
    keep_private(fd.get());

    // Every line that names one of the nodes (address and type) goes; the rest stays as it is.
    file_text text;
    if (old.view().empty())
        text.append(file_heading);
    bond_list kept;
    keep_lines(old.view(), text, &kept, [records](std::string_view body) {
        uint8_t address[address_bytes];
        address_type type = address_type::le_public;
        bool has_type = false;
        if (holds_no_record(body) || !line_names(body, address, type, has_type) || !has_type)
            return false;
        for (const bond_record &record : records)
            if (same_bond_node(address, type, record.address, record.type))
                return true;
        return false;
    });

    for (const bond_record &record : records)
        kept.add(record);
    // Over the limit, a store may still replace a node's keys, never add a node.
    if (const std::size_t nodes_after = count_nodes(kept.records());
        nodes_after > bonds_max_nodes) {
        bond_list before;
        bonds_parse(old.view(), before);
        const std::size_t nodes_before = count_nodes(before.records());
        if (nodes_after > nodes_before) {
            std::fprintf(stderr, "Keys of %s not stored: the bond file holds %zu nodes already\n",
                         format_address(records[0].address).c_str(), nodes_before);
            return false;
        }
    }

    // A hand-edited file may lack its final newline.
    if (!text.view().empty() && text.view().back() != '\n')
        text.append("\n");
    bonds_format(records, append_to, &text);
    if (text.view() == old.view())
        return true;
    return rewrite_bonds(fd.get(), wait, text.view());
}

bool bonds_forget(std::span<const address_text> addresses, int max_wait_ms)
{
    if (addresses.empty())
        return true;
    char not_done[64];
    std::snprintf(not_done, sizeof not_done, "bond of %s not forgotten", addresses[0].c_str());
    waiting wait = bond_wait(max_wait_ms);
    descriptor fd(-1);
    file_text old;
    open_outcome outcome;
    if (!read_bonds(wait, lock_kind::write, when_missing::leave, fd, old, outcome, not_done))
        return outcome == open_outcome::missing;
    keep_private(fd.get());

    file_text text;
    keep_lines(old.view(), text, nullptr, [addresses](std::string_view body) {
        std::size_t at = 0;
        next_word(body, at);
        const std::string_view named = next_word(body, at);
        if (holds_no_record(body) || !is_address_text(named))
            return false;
        for (const address_text &address : addresses)
            if (same_address(named, address.view()))
                return true;
        return false;
    });
    if (text.view() == old.view())
        return true;
    return rewrite_bonds(fd.get(), wait, text.view());
}

bool bonds_forget(std::string_view address, int max_wait_ms)
{
    if (!is_address_text(address)) {
        std::fprintf(stderr, "Bond not forgotten: %.*s is not an address\n",
                     static_cast<int>(address.size()), address.data());
        return false;
    }
    const address_text one = to_address_text(address);
    return bonds_forget(std::span<const address_text>(&one, 1), max_wait_ms);
}
