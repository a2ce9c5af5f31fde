// SPDX-License-Identifier: GPL-2.0-or-later
// The whitelist file: what it lists (the rule, whitelist/rule.h), the lock protocol shared by
// every process that uses it (the store, whitelist/store.h), the four whitelist commands and the
// daemon's lookup. What the rest of the program includes.
//
// As the store keeps it: rmwl writes the new list into the lock file (the name of the file the
// whitelist path leads to, with ".swp" added; without a symbolic link
// /etc/bluetooth/quillond.conf.swp) and renames it over that file; everybody waits while that
// lock file exists. Readers (lswl, the daemon's lookup) take a whole-file read lock through a
// read-only descriptor, so they never need write access and never keep each other out; writers
// (addwl, rmwl, clearwl) take a whole-file write lock (rmwl also on its lock file). Either is
// held only while the file is read or changed. Whoever takes the lock checks afterwards that the
// locked file still carries the whitelist's name, because an rmwl may have renamed a new list
// over it in between. A lock file that nobody holds a lock on belongs to a writer that died
// before its rename: the list itself is intact, and the first process to lock the whitelist
// removes it (or, without write access, reads past it).
#pragma once

#include "whitelist/rule.h"

#include <cstdint>
#include <span>

#include "common/address.h"

inline constexpr char whitelist_directory[] = "/etc/bluetooth";
inline constexpr char whitelist_path[] = "/etc/bluetooth/quillond.conf";
inline constexpr char lock_file_path[] = "/etc/bluetooth/quillond.conf.swp";

// What the daemon's lookup found.
enum class whitelist_answer : uint8_t {
    listed,
    not_listed, // also when the file cannot be opened or read (reported)
    // A writer kept the file locked longer than the lookup waits: the node is passed over for
    // now, as neither refused nor accepted (the daemon looks it up again at its next report).
    busy,
    stopped, // a stop request ended the wait; nothing was printed
};
// The longest that the lookup waits for another process's lock, in milliseconds.
inline constexpr int whitelist_lookup_wait_ms = 2000;
// Called at most once per lookup, right before its first wait for another process, so that the
// caller can set aside what must not go on while the lookup waits (up to the lookup's wait,
// counted from the callback's return). Not called when nothing is in the way.
using whitelist_wait_func = void (*)(void *user_data);

// The daemon's lookup: reads the file under a read lock and prints one line with the outcome
// ("ADDR is in white list", "ADDR is not in white list", or, for busy, "ADDR passed over: file is
// locked by process PID"). A missing file lists nothing and is not created.
whitelist_answer node_in_whitelist(const char *address, whitelist_wait_func before_wait = nullptr,
                                   void *user_data = nullptr);
// The same with a wait of at most max_wait_ms instead of whitelist_lookup_wait_ms. 0 waits not
// at all, for an event loop that must not block: a writer at work makes the answer busy at once
// (and before_wait is not called); a lock file that a dead writer left is still recovered. A
// negative one waits without a limit.
whitelist_answer node_in_whitelist(const char *address, whitelist_wait_func before_wait,
                                   void *user_data, int max_wait_ms);

// For the daemon's sweep of its linked nodes: the addresses the file lists (each once, its first
// spelling, in file order; as many as `out` has room for), read under a read lock, waiting at
// most `max_wait_ms` for a writer; `count` receives how many went into `out`. listed when read (a
// missing file lists none), busy when a writer held it longer, not_listed when it could not be
// read (reported), stopped after a stop request; `out` is written only when listed. Prints
// nothing else.
whitelist_answer whitelist_addresses(std::span<address_text> out, std::size_t &count,
                                     int max_wait_ms);

// For the daemon's start with -W: true when the file is missing (an empty list) or can be opened
// for reading; false after "Open config failed" has been reported.
bool whitelist_readable();

// Command handlers; each returns false when it reported an error and did not do its job.
// addwl: appends a record unless the address is listed; on any failure the file is left as it
// was, and true means the record is whole and on the disk.
bool addwl(const char *address);
// rmwl: removes the address (see write_without_address), lets the whitelist go, forgets the
// node's bond (bonds_forget, whitelist/bonds.h; waiting for the bond file as long as it takes,
// silent on success) and asks the kernel to drop the node's link, whatever became of the files.
// False also when the bond could not be forgotten (one line).
bool rmwl(const char *address);
// clearwl: empties the file, then forgets the bonds of every address it listed (one rewrite of
// the bond file, as rmwl's) and asks the kernel to drop the link of each. False also when the
// bonds could not be forgotten (one line); a whitelist that could not be read forgets nothing.
bool clearwl(const char *parameter);
// lswl: prints every listed address, one per line, in file order and as stored; a missing file
// prints nothing. The lock is let go before anything is written to standard output.
bool lswl(const char *parameter);

// The body of rmwl once the address has been checked.
bool remove_whitelist_entry(const char *address);
