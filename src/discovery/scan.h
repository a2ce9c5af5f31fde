// One LE scan over the raw HCI socket, and the SIGINT handler.
#pragma once

#include "settings/settings.h"

void stop_signal_handler(int number);
// True when a node was accepted; address_out (>= 18 bytes) then holds its address text.
bool scan_for_node(int dd, int window, char *address_out, bool use_whitelist);
