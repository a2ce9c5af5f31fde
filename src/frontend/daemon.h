// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon cycle: count, scan, connect or pair, stop check, pause.
#pragma once

#include "link/lowpan.h"

// Finds the controller by its name (hciN), powers it on through the management channel when it is
// down (saying so in one line), and opens a raw HCI socket on it, setting dev_id: the descriptor,
// or -1 after "Could not open device" or the power-on's failure has been reported. Done before
// the daemon detaches from the terminal, so that a failure is seen there.
int open_controller(const char *interface);

// For a service that may start before its controller: when no controller has this name (hciN),
// says so in one line and waits until one is registered. True when it is there; false after a
// stop request, or after a line saying why it cannot wait (a name that is no hciN, the kernel's
// list that cannot be read).
bool await_controller_named(const char *interface);

// The cycle on the controller that open_controller opened; closes it at the stop. A controller
// that goes is waited for and taken again when it is back. Returns only after an orderly stop
// (SIGINT, SIGTERM, SIGHUP), also one during that wait; ends the process with status 1 on a
// fatal failure.
void run_daemon(int controller, const char *interface, bool use_whitelist);

// Prints the line for a change in what keeps nodes from being linked: what is missing and what
// to do about it, or that it is ready again. Nothing when the state is unchanged.
void report_lowpan_change(lowpan_state before, lowpan_state now);
