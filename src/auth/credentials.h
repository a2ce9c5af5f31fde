// SPDX-License-Identifier: GPL-2.0-or-later
// Network name and passkey shared by the router and its nodes.
#pragma once

#include <cstddef>

inline constexpr std::size_t node_ssid_max = 16;
inline constexpr std::size_t node_passkey_digits = 6;

extern char node_ssid[node_ssid_max + 1];
extern int node_ssid_len;
extern char node_passkey[node_passkey_digits + 1];

// 0 when stored, -1 when refused (after its own message).
int set_node_credentials(const char *name, const char *key);
// Reads wireless section wifi_instance through `uci get`; 0 or -1.
int read_wifi_credentials();
