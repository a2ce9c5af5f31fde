// Controller preparation and passkey pairing over the management channel.
#pragma once

#include <cstdint>

struct mgmt;

extern struct mgmt *mgmt_channel;
extern bool controller_ready;

const char *mgmt_status_text(uint8_t status);
void open_mgmt_channel();
void prepare_controller();
void pair_node(const char *address_text);
