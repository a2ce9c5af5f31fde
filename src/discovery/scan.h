// One LE scan over the raw HCI socket, and the SIGINT handler.
#pragma once

#include "common/address.h"
#include "settings/settings.h"

void stop_signal_handler(int number);

// True when a node was accepted; node_out then holds its address text and kind.
bool scan_for_node(int dd, int window, node_address &node_out, bool use_whitelist);
