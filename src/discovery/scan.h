// SPDX-License-Identifier: GPL-2.0-or-later
// One LE scan through the kernel's own discovery (the management channel), and the stop signals
// (SIGINT, SIGTERM, SIGHUP).
#pragma once

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>

#include <cstddef>
#include <cstdint>

#include "common/address.h"
#include "settings/settings.h"

// Records the signal in stop_signal; a stop signal also ends a running main loop (a scan, a
// pairing).
void stop_signal_handler(int number);
// Installs stop_signal_handler for one signal, without SA_RESTART, so that the signal breaks
// blocking waits; it stays installed.
void install_stop_handler(int number);

// Room in a connection-list request: the most links the router keeps, so a count that fills it
// stands for that many or more.
inline constexpr uint16_t connection_list_room = 8;
// The request header and its room for entries.
inline constexpr std::size_t connection_list_size =
    sizeof(hci_conn_list_req) + connection_list_room * sizeof(hci_conn_info);
// Asks the kernel (HCIGETCONNLIST, through any raw HCI socket) for the connections of controller
// dev_id; list heads a zeroed buffer of connection_list_size bytes, and on success conn_num says
// how many entries follow it. The ioctl's result: -1 with errno on failure.
int request_connection_list(int fd, hci_conn_list_req *list);
// True when the connection list (asked through any raw HCI socket) holds an LE connection to the
// node that is not being taken down. For a node that the kernel does not list as linked, that is
// a link under way: for a 6LoWPAN connect the kernel scans for the node, connects, opens the
// channel over the connection, and lists the node only once the channel is up (a pairing leaves
// such a connection too). Another request meanwhile is taken and opens a second channel to the
// node, which the listing then names twice. False when it holds none, or cannot be read.
bool le_connection_under_way(int fd, const node_address &node);

// True for the errors with which the kernel says that the controller behind an HCI socket, or
// behind a device number, no longer exists (unplugged, driver gone).
bool controller_gone_error(int error);

// Asked about each node whose advertisement is acceptable, before the whitelist lookup; true
// passes the node over silently, without the refusal's pause, and the scan goes on in the same
// window for another node.
using scan_pass_over_func = bool (*)(const node_address &node, void *user_data);

// Scans controller dev_id for at most `window` seconds from the call, however many reports come:
// the kernel's LE discovery for the IP Support Service, started again when the kernel ends it
// early, and stopped before the whitelist lookup and before it returns. True when a node was
// accepted; node_out then holds its address text and kind. False for nothing found, a failure,
// a stop request, or a discovery that another program runs (left running, this scan skipped).
bool scan_for_node(int window, node_address &node_out, bool use_whitelist,
                   scan_pass_over_func pass_over = nullptr, void *user_data = nullptr);
