// SPDX-License-Identifier: GPL-2.0-or-later
// Process-wide settings, written while the command line is parsed and read by every layer
// above this one (the discovery, the authentication, the link manager).
#pragma once

#include <csignal>
#include <cstdint>

inline int scan_interval = 10; // seconds, 1 to 300
inline int scan_window = 5;    // seconds, 1 to 30
inline int wifi_instance = 0;  // wireless section index for uci
inline int auth_mode = 0;      // 0 none, 1 from the wireless configuration, 2 from -a NAME:KEY
inline int dev_id = -1;        // HCI device number, also the management controller index
// dev_id as the management channel's controller index.
inline uint16_t controller_index()
{
    return static_cast<uint16_t>(dev_id);
}
// In authentication mode: refuse nodes that offer only LE legacy pairing, whose exchange gives
// the passkey away to anyone who records it (-S). Off: Secure Connections when the node has it.
inline bool secure_connections_only = false;
// Say, once per node and appearance, why a node that advertises the IP Support Service was
// passed over (-v).
inline bool verbose = false;

// The number of the last signal caught by the daemon's stop handler, 0 while none was. Written
// inside a signal handler, read back from memory by every wait that a stop must cut short.
inline volatile sig_atomic_t stop_signal = 0;

// True once the daemon has been asked to stop: SIGINT from a terminal, SIGTERM from a service
// manager, SIGHUP from a terminal that went away (or an administrator's kill -HUP).
inline bool stop_requested()
{
    return stop_signal == SIGINT || stop_signal == SIGTERM || stop_signal == SIGHUP;
}
