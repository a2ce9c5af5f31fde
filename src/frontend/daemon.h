// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon: the controller's preparation, then the link manager, run again when the
// controller goes and comes back or its power went off, until a stop request.
#pragma once

#include "controller/controller.h"

// For a service that may start before its controller: when no controller has this name (hciN),
// says so in one line and waits until one is registered. True when it is there; false after a
// stop request, or after a line saying why it cannot wait (a name that is no hciN, the kernel's
// list that cannot be read).
bool await_controller_named(const char *interface);

// In authentication mode: prepares the controller, holding back SIGTERM and SIGHUP meanwhile
// (a stop then ends the daemon in order once it is done); ends the process with status 1 after
// its line when that fails. Done before the daemon detaches from the terminal, so that a
// failure is seen there and in the exit status.
void prepare_for_authentication();

// The daemon on the controller that open_controller opened (and that the preparation prepared,
// in authentication mode); closes it at the stop. A controller that goes is waited for and taken
// again when it is back; one whose power went off is powered on again. Returns only after an
// orderly stop (SIGINT, SIGTERM, SIGHUP), also one during such a wait; ends the process with
// status 1 on a fatal failure.
void run_daemon(int controller, const char *interface, bool use_whitelist);
