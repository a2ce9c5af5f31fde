// SPDX-License-Identifier: GPL-2.0-or-later
// Keeping the controller: powering it on when it is down, and waiting for it to come back when it
// has gone, both over the management channel (each an exchange of its own, like the preparation
// and the pairings: a fresh client, one run of the main loop).
#pragma once

#include <cstdint>

// Makes controller `index` ready for LE: Low Energy on where it is off, and powered on where it
// is down. True once it is both; false after a line on standard error saying why not.
bool power_on_controller(uint16_t index);

// Waits until a controller with this index is registered and set up (Index Added, or already
// listed). True when it is; false when a stop request ended the wait, or when the kernel's list
// of controllers cannot be read (a line on standard error says so).
bool wait_for_controller(uint16_t index);
