// SPDX-License-Identifier: GPL-2.0-or-later
// The four whitelist commands.
#include "whitelist/whitelist.h"

#include "common/address.h"
#include "common/descriptor.h"
#include "link/lowpan.h"
#include "whitelist/bonds.h"
#include "whitelist/store.h"
#include "whitelist/text.h"
#include "whitelist/whitelist_store.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace
{

constexpr char record_format[] = "%s{\n\taddress=\"%s\"\n}\n";

void write_to_stream(std::string_view piece, void *user_data)
{
    std::fwrite(piece.data(), 1, piece.size(), static_cast<FILE *>(user_data));
}

// The addresses that a text lists, each once: its first spelling, in file order.
class distinct_addresses
{
  public:
    explicit distinct_addresses(std::string_view text);
    distinct_addresses(const distinct_addresses &) = delete;
    distinct_addresses &operator=(const distinct_addresses &) = delete;
    ~distinct_addresses() { std::free(data_); }
    std::span<const address_text> all() const { return {data_, size_}; }

  private:
    void add(const address_text &address)
    {
        if (size_ == capacity_) {
            const std::size_t grown = capacity_ == 0 ? 16 : capacity_ * 2;
            auto *bigger =
                static_cast<address_text *>(std::realloc(data_, grown * sizeof(address_text)));
            if (bigger == nullptr)
                std::abort(); // as plain new does
            data_ = bigger;
            capacity_ = grown;
        }
        data_[size_++] = address;
    }
    address_text *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

distinct_addresses::distinct_addresses(std::string_view text)
{
    for_each_listed_address(text, [this](std::string_view address) {
        // Lists are short; a list of thousands takes a moment here, as it does for the
        // kernel's thousands of disconnect requests.
        for (const address_text &earlier : all())
            if (same_address(earlier.view(), address))
                return;
        add(to_address_text(address));
    });
}

} // namespace

bool clearwl(const char *)
{
    waiting wait;
    descriptor whitelist(-1);
    file_text text;
    open_outcome outcome;
    if (!read_current(whitelist_store, wait, lock_kind::write, when_missing::create, whitelist,
                      text, outcome))
        return false;
    // Emptied through the locked descriptor: a reader holding the lock is never cut short, and
    // an rmwl at work renames its copy in before, never after.
    if (ftruncate(whitelist.get(), 0) != 0 || fsync(whitelist.get()) != 0) {
        std::perror("Write config failed");
        return false;
    }
    whitelist.reset();
    // The nodes it listed go, as rmwl's node goes: their bonds, then their links. The text read
    // is what the file held.
    const distinct_addresses listed(text.view());
    const bool forgotten = bonds_forget(listed.all(), -1);
    for (const address_text &address : listed.all())
        disconnect_and_report(address.c_str());
    return forgotten;
}

bool lswl(const char *)
{
    waiting wait;
    file_text text;
    {
        descriptor whitelist(-1);
        open_outcome outcome;
        if (!read_current(whitelist_store, wait, lock_kind::read, when_missing::leave, whitelist,
                          text, outcome))
            return outcome == open_outcome::missing;
        // The lock goes here: a reader of our output that takes its time holds up nobody.
    }
    for_each_listed_address(text.view(), [](std::string_view address) {
        std::fwrite(address.data(), 1, address.size(), stdout);
        std::putchar('\n');
    });
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::perror("Write white list failed");
        return false;
    }
    return true;
}

bool addwl(const char *address)
{
    // Anything but a well-formed address would never match a node, and a quote or a newline
    // in it would break the file's records.
    if (address == nullptr || !is_address_text(address)) {
        say("input address not correct");
        return false;
    }
    waiting wait;
    descriptor whitelist(-1);
    file_text text;
    open_outcome outcome;
    if (!read_current(whitelist_store, wait, lock_kind::write, when_missing::create, whitelist,
                      text, outcome))
        return false;
    const std::string_view content = text.view();
    if (text_lists_address(content, address))
        return true;

    // A hand-edited file may lack its final newline; a record glued to the last line ("}{")
    // would not be read back as a record.
    const bool newline_first = !content.empty() && content.back() != '\n';
    char record[48];
    const int length =
        std::snprintf(record, sizeof record, record_format, newline_first ? "\n" : "", address);
    const off_t end = static_cast<off_t>(content.size());
    const int fd = whitelist.get();
    if (!write_all_at(fd, {record, static_cast<std::size_t>(length)}, end) || fsync(fd) != 0) {
        // Whatever part of the record reached the file goes again: a torn record would be read
        // as one, and the failure reported here would not be the whole truth.
        const int error = errno;
        if (ftruncate(fd, end) != 0 || fsync(fd) != 0)
            std::perror("Could not take the partial record back");
        errno = error;
        std::perror("Write config failed");
        return false;
    }
    return true;
}

bool rmwl(const char *address)
{
    if (address == nullptr || !is_address_text(address)) {
        say("input address not correct");
        return false;
    }
    return remove_whitelist_entry(address);
}

namespace
{

// rmwl's work on the whitelist; its locks are let go when it returns.
bool remove_from_whitelist(const char *address)
{
    // Both descriptors keep their record locks until the rename is done: whoever waits for the
    // lock meanwhile gets it on the new whitelist, or on the old one, which it then sees has
    // lost the name.
    waiting wait;
    descriptor whitelist(-1);
    file_text text;
    open_outcome outcome;
    if (!read_current(whitelist_store, wait, lock_kind::write, when_missing::create, whitelist,
                      text, outcome))
        return false;
    const std::string_view content = text.view();
    // Nothing to take out: the file stays as it is, byte for byte and in place.
    if (!text_lists_address(content, address))
        return true;
    rewrite work;
    if (!begin_rewrite(whitelist_store, whitelist.get(), wait, work))
        return false;
    write_without_address(content, address, write_to_stream, work.stream.get());
    // When anything goes wrong the old list stays and the lock file goes.
    return commit_rewrite(whitelist_store, work);
}

} // namespace

bool remove_whitelist_entry(const char *address)
{
    // The node goes in every case, also when the file could not be rewritten: its bond is
    // forgotten and its link asked to go. The whitelist's locks are let go first, so that a
    // wait for the bond file holds up nobody who reads the whitelist.
    const bool removed = remove_from_whitelist(address);
    const bool forgotten = bonds_forget(address, -1);
    disconnect_and_report(address);
    return removed && forgotten;
}
