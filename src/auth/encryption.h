// SPDX-License-Identifier: GPL-2.0-or-later
// A bonded node linked again without the passkey: its LE link encrypted with the long term key
// that the kernel holds for it (loaded from the bond file, or kept from its pairing). Only the
// node that has that key can take part: encryption with a key it lacks fails, and the kernel
// then drops the link.
//
// How: an L2CAP socket on the node's attribute channel (fixed channel 4) with high security (an
// authenticated key) makes the kernel connect to the node if no link is up and start
// encryption with the node's key; the socket is connected once the link is encrypted at that
// level. It carries nothing, and is closed once the node's 6LoWPAN channel holds the link. A
// node whose link ends with the management channel's reason "authentication failure" (its
// controller said it has no key for the router) refused the key; every other end is a failure
// that says nothing about the key (out of range, a busy controller).
//
// Several nodes may be under way at once (a router's reboot finds them all), each in a slot of
// its own; each is bounded in time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/address.h"

inline constexpr std::size_t encryption_slots = 8;
// Longest wait for a node's encrypted link: the kernel's own connection attempt gives up sooner.
inline constexpr long encryption_limit_ms = 15'000;
// After its socket failed, how long to wait for the link's end and its reason.
inline constexpr long encryption_reason_wait_ms = 1'000;

enum class encryption_outcome : uint8_t {
    encrypted,
    key_refused, // the node has no key for the router (or another one)
    failed,
};

// Called once per started node, from the main loop.
using encryption_done_func = void (*)(const node_address &node, encryption_outcome outcome,
                                      void *user_data);

// Starts for the node, through the controller with this public address (least significant byte
// first). False when its slot cannot be had (all taken, or one runs for it already) or the
// socket cannot be made; nothing is under way then.
bool encryption_start(const node_address &node, const uint8_t (&local)[address_bytes],
                      encryption_done_func done, void *user_data);
// True while one runs for the node.
bool encryption_running(const node_address &node);
// The owner heard that the node's LE link ended (Device Disconnected) with this reason.
void encryption_link_ended(const node_address &node, uint8_t reason);
// Closes the socket kept for a node whose encryption succeeded (once its 6LoWPAN channel is
// requested), or abandons one under way without calling its `done`.
void encryption_release(const node_address &node);
// Abandons every one, without calling their `done`.
void encryption_release_all();
