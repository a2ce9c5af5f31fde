// SPDX-License-Identifier: GPL-2.0-or-later
// Keeping the controller: finding and opening it by its name, powering it on when it is down,
// waiting for it to come back when it has gone, and what the kernel says about its connections.
// The management exchanges (power, waiting) are each an exchange of their own, as the
// preparation is: a fresh client, one run of the main loop. The queries go through raw HCI
// sockets (CAP_NET_RAW).
#pragma once

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>

#include <cstddef>
#include <cstdint>

#include "common/address.h"

// Makes controller `index` ready for LE: Low Energy on where it is off, and powered on where it
// is down. True once it is both; false after a line on standard error saying why not.
bool power_on_controller(uint16_t index);

// Waits until a controller with this index is registered and set up (Index Added, or already
// listed). True when it is; false when a stop request ended the wait, or when the kernel's list
// of controllers cannot be read (a line on standard error says so).
bool wait_for_controller(uint16_t index);

// The number of the controller with this name (hciN), up or not (libbluetooth's lookup finds
// only controllers that are up); -1 with errno set (ENODEV: none has it) otherwise. `up` says
// whether it is up.
int find_controller(const char *name, bool &up);
// Finds the controller by its name, powers it on through the management channel when it is
// down (saying so in one line), and opens a raw HCI socket on it, setting dev_id: the
// descriptor, or -1 after "Could not open device" or the power-on's failure has been reported.
int open_controller(const char *interface);
// True when dev_id no longer names a controller (unplugged, its driver or virtual controller
// ended). A powered-off controller is still there. Any raw HCI socket can ask.
bool controller_gone(int fd);
// The controller's public address (least significant byte first); false when it has none
// (all zero) or the kernel cannot say.
bool controller_address(int fd, uint8_t (&address)[address_bytes]);

// True for the errors with which the kernel says that the controller behind an HCI socket, or
// behind a device number, no longer exists (unplugged, driver gone).
bool controller_gone_error(int error);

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

enum class connection_count : uint8_t { room, full, gone };
// Whether the controller already carries the most links it may (connection_list_room). A
// failure to ask counts as room left ("Can't get connection list" said), so it never keeps
// nodes from being linked; a controller that is gone is said by whoever finds it gone.
connection_count count_connections();

// True when the connection list (asked through any raw HCI socket) holds an LE connection to the
// node that is not being taken down. For a node that the kernel does not list as linked, that is
// a link under way: for a 6LoWPAN connect the kernel scans for the node, connects, opens the
// channel over the connection, and lists the node only once the channel is up (a pairing or an
// encryption leaves such a connection too). Another request meanwhile is taken and opens a
// second channel to the node, which the listing then names twice. False when it holds none, or
// cannot be read.
bool le_connection_under_way(int fd, const node_address &node);
