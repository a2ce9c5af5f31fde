// The daemon cycle: count, scan, connect or pair, stop check, pause.
#pragma once

#include "link/lowpan.h"

// Finds the controller by its name (hciN) and opens a raw HCI socket on it, setting dev_id: the
// descriptor, or -1 after "Could not open device" has been reported. Done before the daemon
// detaches from the terminal, so that a failure is seen there.
int open_controller(const char *interface);

// The cycle on the controller that open_controller opened; closes it at the stop. Returns only
// after an orderly stop (SIGINT, SIGTERM, SIGHUP); ends the process with status 1 on a fatal
// failure, a controller that is gone included.
void run_daemon(int controller, const char *interface, bool use_whitelist);

// Prints the line for a change in what keeps nodes from being linked: what is missing and what
// to do about it, or that it is ready again. Nothing when the state is unchanged.
void report_lowpan_change(lowpan_state before, lowpan_state now);
