// SPDX-License-Identifier: GPL-2.0-or-later
// Several LE links at once on the emulator's controllers (btvirt), for the node tool.
//
// btvirt gives a new connection the lowest free handle from 42 up on each controller, but tells
// the peripheral the central's number. A link works only when both controllers' lowest free
// handles are the same at the moment it is made; otherwise the peripheral's host asks about a
// handle its controller does not know and drops the link. A node that is to be a central's m-th
// link therefore first holds m-1 links of its own, each made while it and its peer were aligned.
// These helpers read a controller's handles from the kernel (whose numbers equal the emulator's
// as long as every link was made aligned) and open or accept the held links: L2CAP LE channels
// on a PSM of their own, so that nothing else in the bed mistakes them for IPSP channels.
#pragma once

#include <bluetooth/bluetooth.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace links
{

inline constexpr uint16_t hold_psm = 0x0081; // first dynamic LE PSM after the fixed ones
inline constexpr uint16_t first_handle = 42; // btvirt's first connection handle

struct handle_use {
    uint16_t next_free = first_handle; // the handle the controller gives its next connection
    bool settled = true;               // no connection is being made or taken down
    std::vector<bdaddr_t> peers;       // every peer it has a connection with, in any state
};

// The kernel's view of controller hciINDEX's connections; nothing when it cannot be read.
std::optional<handle_use> handles_in_use(int index);
// True when a link between the two controllers made now would be aligned: both settled, the
// same next handle.
bool aligned(int a, int b);
// True when the controller has a connection with peer (made or being made).
bool has_peer(const handle_use &use, const bdaddr_t &peer);
// The public address of controller hciINDEX.
std::optional<bdaddr_t> controller_address(int index);

// Starts an L2CAP LE channel from own (bound, LE public or random) to peer (LE public) on the
// hold PSM; the descriptor is non-blocking and becomes writable when the channel is up or failed
// (then hold_result says why). -1 with errno when it cannot be started.
int hold_open(const bdaddr_t &own, uint8_t own_type, const bdaddr_t &peer);
// 0 when the channel on fd is up, else the error that ended it.
int hold_result(int fd);
// A listener for held channels, bound to own on the hold PSM; -1 with errno on failure.
int hold_listen(const bdaddr_t &own, uint8_t own_type);

} // namespace links
