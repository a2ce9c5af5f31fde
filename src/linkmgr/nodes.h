// SPDX-License-Identifier: GPL-2.0-or-later
// What the link manager remembers of the nodes it has heard lately: when each came into view,
// how it was weighed for this appearance, what has been said about it, and whether it waits for
// the pairing slot. Pure bookkeeping over times that the caller passes in (milliseconds of a
// monotonic clock): no I/O, no clock, no globals.
//
// An appearance is a stretch of time in which the node is heard again and again (the kernel's
// discovery reports each advertiser once per discovery, and the daemon restarts its discovery
// every few seconds): it begins with the first report, or the first one after the node went
// unheard for node_appearance_gap_ms. What is weighed once per appearance (the advertisement's
// match, the whitelist) is kept with the entry and forgotten when a new appearance begins; so
// are the reasons already said. The table holds a fixed number of nodes; when it is full, the
// node heard longest ago gives way (a crowd of fresh addresses costs nothing but their slots).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/address.h"

inline constexpr std::size_t node_table_capacity = 64;
inline constexpr int64_t node_appearance_gap_ms = 30'000;

// Why a node was passed over; each is said at most once per appearance.
enum class pass_reason : uint8_t {
    other_network,   // manufacturer data with another network name
    other_company,   // manufacturer data of another company identifier
    no_network_name, // no manufacturer data that could name a network
    not_whitelisted,
    backed_off,
    guard_paused,
    links_full,
    count_,
};

enum class node_weight : uint8_t {
    unweighed, // not weighed in this appearance yet
    acceptable,
    refused, // the advertisement or the whitelist refused it: nothing more until a new appearance
};

struct node_entry {
    node_address node;       // an empty address: a free slot
    int64_t appeared_at = 0; // first report of this appearance
    int64_t heard_at = 0;    // latest report
    node_weight weight = node_weight::unweighed;
    uint32_t said = 0;    // bit per pass_reason said in this appearance
    bool waiting = false; // acceptable, waiting for the pairing slot
    bool known = false;   // waiting as a node the owner named (whitelisted or bonded)
    int64_t waiting_since = 0;
    int64_t requested_at = 0; // its latest connect request (0: none)
};

struct node_table {
    node_entry entries[node_table_capacity];
};

// A report of the node at `now`: its entry, made when it is new (taking the slot of the node
// heard longest ago when the table is full). `appeared` says whether a new appearance began:
// the entry's weight and what was said were then cleared, and it waits no more.
node_entry &nodes_heard(node_table &table, const node_address &node, int64_t now, bool &appeared);
// The node's entry, or null.
node_entry *nodes_find(node_table &table, const node_address &node);
// True the first time in this appearance that the reason is to be said for the entry.
bool nodes_first_telling(node_entry &entry, pass_reason reason);
// The entry that should have the pairing slot next: waiting and heard within `fresh_ms`, the
// nodes the owner named before strangers, then the one that has waited longest. Entries that
// wait but were not heard within `fresh_ms` stop waiting (the node is gone, or its next report
// will weigh it again). Null when none waits.
node_entry *nodes_next_waiting(node_table &table, int64_t now, int64_t fresh_ms);

// At most line_budget_lines lines per line_budget_window_ms: what keeps a crowd of strangers
// from filling the log.
inline constexpr uint32_t line_budget_lines = 20;
inline constexpr int64_t line_budget_window_ms = 60'000;
struct line_budget {
    int64_t window_start = 0;
    uint32_t used = 0;
    uint32_t held_back = 0; // lines refused in the windows since the last report of them
};
// True when a line may be written at `now`; false counts it as held back.
bool line_budget_take(line_budget &budget, int64_t now);
// The number of lines held back that has not been reported yet, once a line may be written
// again (0 otherwise, and while none were held back); the count then starts again.
uint32_t line_budget_held_back(line_budget &budget, int64_t now);
