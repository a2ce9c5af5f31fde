// SPDX-License-Identifier: GPL-2.0-or-later
// Controller preparation and passkey pairing over the management channel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "auth/guard.h"
#include "common/address.h"
#include "whitelist/bonds.h"

struct mgmt;

// The client of the current exchange, or of the daemon's running main loop.
extern struct mgmt *mgmt_channel;
extern bool controller_ready;
// Set once this process has powered the controller on through the management channel (and so
// knows that the management channel's power-on set-up ran), cleared when the controller goes.
extern bool powered_by_management;

const char *mgmt_status_text(uint8_t status);
// Releases the previous exchange's client, initialises the main loop and opens a fresh client
// as mgmt_channel; ends the process when none can be opened.
void open_mgmt_channel();
// Prepares the controller for authentication (Low Energy, Secure Connections where it has them,
// IO capability KeyboardOnly, bondable, powered) in one exchange of its own; ends the process
// after its line when that fails.
void prepare_controller();

// A key made by a pairing with the passkey: one that proves it (an authenticated long term key,
// or the node's identity key).
constexpr bool bond_record_authenticated(const bond_record &key)
{
    return key.kind == bond_kind::irk || key.key_type == 0x01 || key.key_type == 0x03;
}

// How a pairing ended. Each outcome but `paired` and `paired_before` has printed its
// line ("Device ADDR ...") on standard output.
enum class pairing_outcome : uint8_t {
    paired,        // with the passkey: the node proved that it knows it
    paired_before, // at once, over a link that a pairing of this process with the passkey left
                   // encrypted
    unproven,      // encrypted without the passkey that this process knows of: not to be linked
                   // (its link is dropped)
    wrong_passkey, // failed after the passkey was given (counted by the guard)
    no_answer,     // the node did not answer within the limits, or the kernel gave up on it
    legacy_refused,
    no_passkey, // it asked to pair without a passkey (Just Works): refused
    failed,     // any other failure; `status` says which
};

inline constexpr std::size_t pairing_keys_kept = bonds_max_node_records;
struct pairing_result {
    node_address node; // as the kernel answered it: the identity address when it knows one
    pairing_outcome outcome = pairing_outcome::failed;
    uint8_t status = 0;
    // The keys handed over for the node with the hint that they be kept (bonding on both sides).
    bond_record keys[pairing_keys_kept];
    std::size_t key_count = 0;
};

// How long a pairing may wait for the node: for its passkey request after the pair request, and
// for the pairing's end after the passkey went. A node that takes longer is cancelled.
inline constexpr long pairing_answer_limit_ms = 10'000;

using pairing_done_func = void (*)(const pairing_result &result, void *user_data);
// Starts pairing with the node over `client` (a management client on the running main loop),
// one pairing at a time: passkey requests are answered for this node only (any other device
// that asks meanwhile is refused), and so is every pairing without a passkey (Just Works) and,
// with secure_connections_only, a legacy pairing. A failure after the passkey was given counts
// in `guard` towards a pause for everyone, announced in one line; a success with the passkey
// clears it. `done` is called once, from the main loop, when the pairing is over; not when
// pairing_abandon ends it. False, with nothing started, when a pairing runs already or the request
// cannot be queued.
bool pairing_start(struct mgmt *client, const node_address &node, pairing_guard &guard,
                   pairing_done_func done, void *user_data);
// True while a pairing runs.
bool pairing_running();
// The node the running pairing is for; null when none runs.
const node_address *pairing_node();
// Ends the running pairing without calling its `done`: its subscriptions and watches go, and
// while the main loop runs the kernel is asked to cancel it (after the run, whoever ended it
// asks, with a client of its own: the pairing's can write no more).
void pairing_abandon();

// One pairing as one exchange of its own (a fresh client, one run of the main loop), connecting
// the node through the 6LoWPAN control file when it succeeded with the passkey (or at once over a
// proven link). True when the pairing succeeded and the connect request was written; false when
// either failed, or a stop request ended the exchange first.
bool pair_node(const node_address &node, pairing_guard &guard);
// True while the failed pairings counted in `guard` keep pairing paused (monotonic clock).
bool pairing_paused(const pairing_guard &guard);
// Seconds left of that pause (0 when none).
int64_t pairing_pause_left(const pairing_guard &guard);
