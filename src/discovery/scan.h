// One LE scan over the raw HCI socket, and the SIGINT handler.
#pragma once

#include "common/address.h"
#include "settings/settings.h"

void stop_signal_handler(int number);

// Asked about each node whose advertisement is acceptable, before the whitelist lookup; true
// passes the node over silently, without the refusal's pause, and the scan goes on in the same
// window for another node.
using scan_pass_over_func = bool (*)(const node_address &node, void *user_data);

// True when a node was accepted; node_out then holds its address text and kind.
bool scan_for_node(int dd, int window, node_address &node_out, bool use_whitelist,
                   scan_pass_over_func pass_over = nullptr, void *user_data = nullptr);
