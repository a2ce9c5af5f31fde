// Controller preparation and passkey pairing over the management channel.
#pragma once

#include <cstdint>

#include "common/address.h"

struct mgmt;

extern struct mgmt *mgmt_channel;
extern bool controller_ready;

const char *mgmt_status_text(uint8_t status);
void open_mgmt_channel();
void prepare_controller();
// Pairs with the node and, when that succeeded, asks for its 6LoWPAN link. Passkey requests
// are answered for this node only; any other device that asks meanwhile is refused. True when
// the pairing succeeded and the connect request was written; false when either failed, or a stop
// request ended the exchange first.
bool pair_node(const node_address &node);
