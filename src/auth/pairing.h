// SPDX-License-Identifier: GPL-2.0-or-later
// Controller preparation and passkey pairing over the management channel.
#pragma once

#include <cstdint>

#include "auth/guard.h"
#include "common/address.h"

struct mgmt;

extern struct mgmt *mgmt_channel;
extern bool controller_ready;
// Set once this process has powered the controller on through the management channel (and so
// knows that the management channel's power-on set-up ran), cleared when the controller goes.
extern bool powered_by_management;

const char *mgmt_status_text(uint8_t status);
void open_mgmt_channel();
void prepare_controller();
// Pairs with the node and, when that succeeded with the passkey, asks for its 6LoWPAN link.
// Passkey requests are answered for this node only; any other device that asks meanwhile is
// refused, and so is every pairing without a passkey (Just Works) and, with
// secure_connections_only, a legacy pairing. A failure after the passkey was given counts in
// `guard` towards a pause for everyone, announced in one line; a success with the passkey clears
// it. True when the pairing succeeded and the connect request was written; false when either
// failed, or a stop request ended the exchange first.
bool pair_node(const node_address &node, pairing_guard &guard);
// True while the failed pairings counted in `guard` keep pairing paused (monotonic clock).
bool pairing_paused(const pairing_guard &guard);
