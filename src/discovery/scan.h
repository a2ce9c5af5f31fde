// One LE scan over the raw HCI socket, and the stop signals (SIGINT, SIGTERM).
#pragma once

#include <poll.h>

#include "settings/settings.h"

// Records the signal in stop_signal; a stop signal also ends a running main loop (a pairing).
void stop_signal_handler(int number);
// Installs stop_signal_handler for one signal, without SA_RESTART, so that the signal breaks
// blocking waits; it stays installed.
void install_stop_handler(int number);

// poll() that a stop request cannot slip past: a stop that came before the call, or comes during
// the wait, makes it return -1 with errno EINTR. With no descriptors it is a pause.
int poll_unless_stopped(struct pollfd *fds, nfds_t count, int timeout_ms);

// True for the errors with which the kernel says that the controller behind an HCI socket, or
// behind a device number, no longer exists (unplugged, driver gone).
bool controller_gone_error(int error);

// True when a node was accepted; address_out (>= 18 bytes) then holds its address text. False
// for nothing found, a failure, a stop request, or a scan that the kernel itself is running
// (skipped and left running).
bool scan_for_node(int dd, int window, char *address_out, bool use_whitelist);
