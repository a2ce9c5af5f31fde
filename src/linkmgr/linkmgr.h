// SPDX-License-Identifier: GPL-2.0-or-later
// The link manager: gets the nodes onto the network as they come into view, and keeps them
// there. One run of the main loop per controller life, on one management client:
//
// - Nodes it does not know yet are heard through the kernel's LE discovery for the IP Support
//   Service, kept running (discovery/keeper.h): each node is weighed once per appearance
//   (linkmgr/nodes.h) against the advertisement's match, the whitelist, its back-off and the
//   pairing guard, and linked as it comes: without authentication a 6LoWPAN connect request
//   (the kernel connects at the node's next advertisement); with it, a pairing with the passkey,
//   one at a time, the nodes the owner named before strangers.
// - Nodes it knows (bonded ones in authentication mode, and with -W the whitelisted ones where a
//   connect over an existing link is allowed) are in the kernel's connection list (Add Device,
//   auto-connect): the controller connects each on its first advertisement, and the daemon hears
//   Device Connected. A bonded node is then encrypted with its kept key (auth/encryption.h) and
//   linked without the passkey; a whitelisted one is paired, or linked.
// - Every scan_interval seconds (a cycle) it looks after what the kernel does not tell: the
//   6LoWPAN files, the connection count (with connection_list_room links nothing more is taken,
//   and the discovery and the connection list rest), the whitelist with -W (a linked node that it
//   no longer lists is dropped), the bond file (a bond that rmwl or clearwl forgot is dropped
//   from the kernel), the back-off's cycles, the wireless configuration in mode 1 (read again at
//   most once a cycle), and a discovery the kernel refused.
//
// The bonds: keys that the kernel hands over after a pairing with the passkey are kept in the
// bond file and loaded into the kernel (Load Long Term Keys, Load Identity Resolving Keys) at the
// start of each run; with -W only those of whitelisted nodes. A node that refuses its key (it
// lost it) is paired again with the passkey; its old bond is given back to the kernel should
// that pairing fail.
#pragma once

#include <cstdint>

#include "auth/guard.h"
#include "discovery/backoff.h"
#include "netdev/netdev.h"

enum class link_manager_end : uint8_t {
    stopped,         // a stop request (SIGINT, SIGTERM, SIGHUP)
    controller_gone, // the controller went away
    powered_off,     // the controller's power went off, or the kernel says it is not powered
    failed,          // the run could not be set up; a line said why
};

// What the daemon remembers across runs: a controller that goes and comes back keeps the
// failures of its nodes and the guard's count.
struct link_manager_memory {
    backoff_table backoff;
    pairing_guard guard;
};

// Runs on controller dev_id, opened as the raw HCI socket `dd`, until a stop request, the
// controller going, or its power going off; the discovery of its own is stopped and the
// connection list it filled is emptied before it returns (with the stop signals held back). The
// interfaces' watch (bt0 without a queue) is served meanwhile.
link_manager_end run_link_manager(int dd, bool use_whitelist, netdev_watch &interfaces,
                                  link_manager_memory &memory);
