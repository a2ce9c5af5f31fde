// SPDX-License-Identifier: GPL-2.0-or-later
// Process-wide epoll dispatcher. Each run (an exchange, or the link manager's run for one life
// of the controller) needs its own mainloop_init() and tears all watches down at its end.
#pragma once

#include <cstdint>

using mainloop_event_func = void (*)(int fd, uint32_t events, void *user_data);
using mainloop_destroy_func = void (*)(void *user_data);

// Highest watchable descriptor + 1: the watch table has one slot per descriptor.
inline constexpr int mainloop_max_fd = 128;
// Most passes a teardown makes over the table (see mainloop_run).
inline constexpr int mainloop_teardown_passes = 4;

// Fresh epoll instance, empty table, quit flag clear. Watches left over from an earlier init
// that was never run are torn down first (destroy callbacks run), so nothing leaks.
void mainloop_init();
// 0; -EINVAL for a descriptor outside 0..127 or a null callback; -ENOMEM; -1 (errno set) when
// the descriptor is already watched (EEXIST), the kernel refuses it, or a teardown is in its
// last pass (ESHUTDOWN, see mainloop_run).
int mainloop_add_fd(int fd, uint32_t events, mainloop_event_func callback, void *user_data,
                    mainloop_destroy_func destroy);
// 0; -EINVAL out of range; -ENXIO not watched; -1 when the kernel refuses the new mask.
int mainloop_modify_fd(int fd, uint32_t events);
// Deregisters, runs the destroy callback and frees the watch; never closes the descriptor.
// Result of the deregistration (0 or -1); -EINVAL out of range; -ENXIO not watched.
int mainloop_remove_fd(int fd);
// Dispatches until mainloop_quit() or until no watch is left, then removes every watch in
// ascending descriptor order and closes the epoll instance. Returns 0.
// A destroy callback run by this teardown (or by mainloop_init's) may add a watch; a further
// pass removes it. After mainloop_teardown_passes passes, the last of which refuses every add,
// the table is empty, even when a destroy callback registers again every time.
// A watch removed by a callback gets no further events from the batch in progress.
int mainloop_run();
// Async-signal-safe: only sets a flag. A signal whose handler calls it ends a wait in
// progress, also when it arrives just before the wait starts.
void mainloop_quit();
