// The whitelist file and its lock protocol, shared by every process.
#pragma once

#include <cstdio>
#include <memory>

inline constexpr char whitelist_directory[] = "/etc/bluetooth";
inline constexpr char whitelist_path[] = "/etc/bluetooth/quillond.conf";
inline constexpr char lock_file_path[] = "/etc/bluetooth/quillond.conf.swp";

struct stream_closer {
    void operator()(FILE *stream) const { std::fclose(stream); }
};
// Closing the stream also releases its record lock.
using whitelist_stream = std::unique_ptr<FILE, stream_closer>;

void wait_for_lock_file();
FILE *open_whitelist_locked();
// The record lock: a non-waiting write lock over the whole file, owned by this process. False
// with errno set when it is refused.
bool lock_whole_file(FILE *file);

// True for the 17-character address text: six two-digit hexadecimal groups, either case,
// separated by colons.
bool is_address_text(const char *text);

// Command handlers; each returns false when it reported an error and did not do its job.
bool addwl(const char *address);
bool rmwl(const char *address);
bool clearwl(const char *parameter);
bool lswl(const char *parameter);

// The body of rmwl once the address has been checked: rewrite the whitelist without it, then
// ask the kernel to drop the node's link.
bool remove_whitelist_entry(const char *address);
