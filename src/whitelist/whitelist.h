// The whitelist file and its lock protocol, shared by every process.
//
// The protocol: rmwl writes the new list into the lock file (the name of the file the whitelist
// path leads to, with ".swp" added; without a symbolic link /etc/bluetooth/quillond.conf.swp)
// and renames it over that file; everybody waits while that lock file exists. Readers and
// writers take a whole-file write lock on the whitelist (rmwl also on its lock file) and keep
// it until they are done. Whoever takes the lock checks afterwards that the locked file still
// carries the whitelist's name, because an rmwl may have renamed a new list over it in between.
// A lock file that nobody holds a lock on belongs to a writer that died before its rename: the
// list itself is intact, and the first process to lock the whitelist removes it.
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

// Returns once no live writer's lock file is in the way. False, at once, when the daemon has
// been asked to stop while it waited.
bool wait_for_lock_file();
// The whitelist under its current name, opened for reading and appending, holding the record
// lock (or without it when the file system refuses locks altogether), with no lock file left.
// Waits as long as another process holds the lock. Null when the file cannot be opened
// ("Open config failed" has been reported) or when a stop request ended the wait.
FILE *open_whitelist_locked();
// The record lock: a non-waiting write lock over the whole file, owned by this process. False
// with errno set when it is refused.
bool lock_whole_file(FILE *file);

// The daemon's lookup: waits while a writer's lock file exists, then takes the record lock once
// without waiting. True when the address stands in the file; prints the outcome. False without
// a result line when a stop request ended the wait.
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
