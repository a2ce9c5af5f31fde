// SPDX-License-Identifier: GPL-2.0-or-later
// The stop signals (SIGINT, SIGTERM, SIGHUP): recorded in stop_signal, and a running main loop
// (the link manager's, a pairing, a wait) ended.
#pragma once

// Records the signal in stop_signal; a stop signal also ends a running main loop.
void stop_signal_handler(int number);
// Installs stop_signal_handler for one signal, without SA_RESTART, so that the signal breaks
// blocking waits; it stays installed.
void install_stop_handler(int number);
// Installs it for SIGINT, SIGTERM and SIGHUP.
void install_stop_handlers();
