// SPDX-License-Identifier: GPL-2.0-or-later
// Keeps the kernel's LE discovery for the IP Support Service running on the controller for as
// long as the daemon wants it, over the management client of the running main loop
// (mgmt_channel): started at once, stopped and started again when it has run for the window
// (the kernel reports each advertiser once per discovery, so a restart lets it report every node
// in view again), started again when the kernel ends it (its LE discovery lasts about ten
// seconds; a connection the kernel makes interrupts it). A discovery that ended less than a
// second after its start is started again only a second later, so that a kernel that ends each
// one at once costs a wake-up a second, not a busy loop.
//
// A start that the kernel refuses is said once ("Enable scan failed: Busy" while another
// program's discovery runs) and tried again at the next discovery_keeper_retry. Device Found
// events reach every management socket, whoever's discovery runs: the caller subscribes to them
// itself, and so hears the nodes during another program's discovery too.
#pragma once

#include <cstdint>

// LE discovery, public and random addresses alike: the type of the keeper's discoveries, which
// Start and Stop Discovery name.
inline constexpr uint8_t discovery_type_le = 0x06;

// Told when the kernel refused a start with this status (after the line about it), so that the
// caller can act on what it means (Not Powered, Invalid Index).
using discovery_refused_func = void (*)(uint8_t status, void *user_data);

struct discovery_keeper {
    uint16_t index = 0;
    long window_ms = 5000;
    discovery_refused_func on_refused = nullptr;
    void *user_data = nullptr;

    int timer = -1; // closed by discovery_keeper_close
    bool wanted = false;
    bool start_pending = false; // a start awaits its answer
    bool running = false;       // ours runs, as far as the kernel has said
    bool stop_pending = false;  // a stop awaits its answer
    bool restart_due = false;   // the timer counts down to a delayed start
    bool refresh = false;       // stop and start again at once, without the delay
    int64_t started_at = 0;     // monotonic milliseconds of the latest start's answer
    uint8_t said_status = 0;    // the refusal said last, 0 when none is standing
};

// Subscribes to the Discovering events on mgmt_channel and puts the keeper's timer into the
// main loop; nothing is started yet. False, with a line, when the timer cannot be had.
bool discovery_keeper_open(discovery_keeper &keeper, uint16_t index, int window_seconds,
                           discovery_refused_func on_refused, void *user_data);
// Whether a discovery of ours should run. On: started unless one runs or is on its way. Off:
// one that runs is stopped.
void discovery_keeper_want(discovery_keeper &keeper, bool on);
// Stops a discovery of ours that runs and starts it again at once. The kernel connects a node
// only on a report it sees after the connection was asked for, and a discovery reports each
// advertiser once: a connection asked for a node that this discovery has reported waits for
// the next discovery, unless it starts now.
void discovery_keeper_refresh(discovery_keeper &keeper);
// The caller's connection, for which the kernel interrupted the discovery, is made or given up:
// a discovery that the interruption ended is started again now, not after the delay that a
// discovery ending at once otherwise earns (on some kernels a connection ends a discovery that
// began just before it, and the next node waiting would be heard only a second later).
void discovery_keeper_resume(discovery_keeper &keeper);
// Tries again a start that the kernel refused (another program's discovery may be over).
void discovery_keeper_retry(discovery_keeper &keeper);
// True when a discovery of ours may still run: a stop is owed before the daemon goes.
bool discovery_keeper_may_run(const discovery_keeper &keeper);
// Takes the keeper's timer out of the main loop; the subscription goes with the client.
void discovery_keeper_close(discovery_keeper &keeper);
