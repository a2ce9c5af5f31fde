// SPDX-License-Identifier: GPL-2.0-or-later
// Which nodes the daemon passes over for a while after their pairing or connect failed, so that
// one misconfigured node does not hold the pairing slot, or the radio, time and again. Pure
// bookkeeping over daemon cycles: no I/O, no clock, no globals.
//
// After a failure in cycle c the node is passed over in the next 1 cycle, after the next failure
// in the next 2, then 4, 8, 16 and at most 32; it is tried again in the cycle after that pause.
// A node that links is forgotten, so a single failure by bad luck costs one cycle. The table
// holds a fixed number of nodes; when it is full, the node whose latest failure is the oldest
// gives way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/address.h"

inline constexpr std::size_t backoff_capacity = 16;
inline constexpr uint32_t backoff_longest_pause = 32; // cycles

struct backoff_entry {
    address_text address;   // empty while the slot is free
    uint32_t pause = 0;     // cycles passed over after the latest failure
    uint32_t failed_in = 0; // the cycle of the latest failure
};

struct backoff_table {
    backoff_entry entries[backoff_capacity];
    uint32_t cycle = 0; // the current daemon cycle
};

// Called once at the start of every daemon cycle.
void backoff_next_cycle(backoff_table &table);
// The node's pairing or connect failed in the current cycle.
void backoff_failed(backoff_table &table, std::string_view address);
// The node is linked: its failures are forgotten.
void backoff_linked(backoff_table &table, std::string_view address);
// True while the node is to be passed over in the current cycle.
bool backoff_holds(const backoff_table &table, std::string_view address);
// The cycles until it is tried again, this one included (0: it is not held back).
uint32_t backoff_cycles_left(const backoff_table &table, std::string_view address);
