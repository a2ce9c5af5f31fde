// SPDX-License-Identifier: GPL-2.0-or-later
// Timers that the main loop watches like any descriptor: a timerfd on the monotonic clock,
// non-blocking and closed on exec. Each is armed for one expiry or for a steady period; the
// watch's callback reads it (timer_drain) before it acts.
#pragma once

#include <cstdint>

// A new timer, not armed; -1 with errno when none can be had.
int timer_new();
// Arms the timer to expire `milliseconds` from now (at least 1), and every as many again when
// `repeat`. Replaces what it was armed for. False with errno when the kernel refuses.
bool timer_arm(int fd, long milliseconds, bool repeat = false);
// Stops it; an expiry that has not been read is dropped.
void timer_disarm(int fd);
// The monotonic clock that the timers run on, in milliseconds.
int64_t monotonic_ms();
// Reads and returns the number of expiries since the last read (0 when none is due).
uint64_t timer_drain(int fd);
