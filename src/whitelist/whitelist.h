// The whitelist file and its lock protocol, shared by every process.
#pragma once

#include <cstdio>
#include <memory>
#include <string_view>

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

// The daemon's lookup: waits while the lock file exists, then takes the record lock once
// without waiting. True when the address stands in the file; prints the outcome.
bool node_in_whitelist(const char *address);
// The lookup's rule for one line: the 17 characters after its first double quote name the
// address (compared ignoring case). The commands find an address after `address="` instead.
bool whitelist_line_matches(std::string_view line, std::string_view address);

// Command handlers; each returns false when it reported an error and did not do its job.
bool addwl(const char *address);
bool rmwl(const char *address);
bool clearwl(const char *parameter);
bool lswl(const char *parameter);

// The body of rmwl once the address has been checked: rewrite the whitelist without it, then
// ask the kernel to drop the node's link.
bool remove_whitelist_entry(const char *address);
