// Slows down passkey guessing for everyone at once. Each failed pairing in which the passkey
// was used counts, whatever the address of the device: fresh random addresses cost an attacker
// nothing, so a count per address would not hold anyone back. Pure bookkeeping over times that
// the caller passes in (seconds of a monotonic clock): no I/O, no clock, no globals.
//
// When guard_failures_allowed of them fall within guard_window seconds, pairing pauses for
// guard_first_pause seconds. Every further such failure before a pairing succeeds doubles the
// pause, up to guard_longest_pause; a failure that is not yet the third within the window starts
// nothing. A successful pairing forgets everything.
#pragma once

#include <cstdint>

inline constexpr uint32_t guard_failures_allowed = 3;
inline constexpr int64_t guard_window = 600;         // seconds
inline constexpr int64_t guard_first_pause = 60;     // seconds
inline constexpr int64_t guard_longest_pause = 3600; // seconds

struct pairing_guard {
    int64_t failed_at[guard_failures_allowed] = {}; // the latest failures, oldest first
    uint32_t failures = 0;                          // how many of failed_at are in use
    int64_t pause = 0;     // length of the latest pause since the last success, 0 for none
    int64_t resume_at = 0; // pairing is paused while the time is before this
};

// A pairing in which the passkey was used failed at `now`. Returns the length of the pause that
// this failure starts (from now on), or 0 when it starts none.
int64_t guard_failed(pairing_guard &guard, int64_t now);
// A pairing succeeded: the failures and the pause length are forgotten, and a pause in progress
// ends.
void guard_succeeded(pairing_guard &guard);
// True while pairing is paused.
bool guard_holds(const pairing_guard &guard, int64_t now);
