// SPDX-License-Identifier: GPL-2.0-or-later
// Slows down passkey guessing for everyone at once. Each failed pairing in which the passkey
// was used counts, whatever the address of the device: fresh random addresses cost an attacker
// nothing, so a count per address would not hold anyone back. Pure bookkeeping over times that
// the caller passes in (seconds of a monotonic clock): no I/O, no clock, no globals.
//
// When guard_failures_allowed of them fall within guard_window seconds, pairing pauses for
// guard_first_pause seconds. Every further such failure before a pairing succeeds doubles the
// pause, up to guard_longest_pause; a failure that is not yet the third within the window starts
// nothing. A successful pairing forgets the failures and the pause.
//
// It also remembers the last few nodes that proved the passkey: the kernel reports a pairing
// over an LE link that an earlier pairing left encrypted as done at once, without the passkey,
// and only for these nodes is that earlier pairing known to have been one with the passkey.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr uint32_t guard_failures_allowed = 3;
inline constexpr int64_t guard_window = 600;         // seconds
inline constexpr int64_t guard_first_pause = 60;     // seconds
inline constexpr int64_t guard_longest_pause = 3600; // seconds

inline constexpr std::size_t guard_proven_nodes = 8;

// A node by its address (6 bytes, least significant first) and management address type.
struct proven_node {
    uint8_t address[6] = {};
    uint8_t type = 0;
};

struct pairing_guard {
    int64_t failed_at[guard_failures_allowed] = {}; // the latest failures, oldest first
    uint32_t failures = 0;                          // how many of failed_at are in use
    int64_t pause = 0;     // length of the latest pause since the last success, 0 for none
    int64_t resume_at = 0; // pairing is paused while the time is before this
    proven_node proven[guard_proven_nodes] = {}; // oldest first
    std::size_t proven_count = 0;
};

// A pairing in which the passkey was used failed at `now`. Returns the length of the pause that
// this failure starts (from now on), or 0 when it starts none.
int64_t guard_failed(pairing_guard &guard, int64_t now);
// A pairing succeeded: the failures and the pause length are forgotten, and a pause in progress
// ends.
void guard_succeeded(pairing_guard &guard);
// True while pairing is paused.
bool guard_holds(const pairing_guard &guard, int64_t now);
// The node paired with the passkey: remembered, the oldest remembered one giving way when all
// guard_proven_nodes places are taken.
void guard_proven(pairing_guard &guard, std::span<const uint8_t, 6> address, uint8_t type);
// True for a node that guard_proven remembers.
bool guard_knows(const pairing_guard &guard, std::span<const uint8_t, 6> address, uint8_t type);
