// SPDX-License-Identifier: GPL-2.0-or-later
#include "auth/guard.h"

#include <cstring>

namespace
{

// The type counts too: the same six bytes under another address type are a different node.
bool same_node(const proven_node &node, std::span<const uint8_t, 6> address, uint8_t type)
{
    return node.type == type && std::memcmp(node.address, address.data(), sizeof node.address) == 0;
}

} // namespace

int64_t guard_failed(pairing_guard &guard, int64_t now)
{
    // Failures that lie a whole window back no longer count.
    uint32_t kept = 0;
    // Compacts in place, oldest first; kept never passes i, so no unread time is overwritten. With
    // failures at 0 and 300, one at 600 drops the first (600 - 0 is not below 600) and starts no
    // pause.
    for (uint32_t i = 0; i < guard.failures; ++i)
        if (now - guard.failed_at[i] < guard_window)
            guard.failed_at[kept++] = guard.failed_at[i];
    guard.failures = kept;

    // Still full after the pruning: the oldest goes, so that the write below stays inside the
    // array.
    if (guard.failures == guard_failures_allowed) {
        for (uint32_t i = 1; i < guard_failures_allowed; ++i)
            guard.failed_at[i - 1] = guard.failed_at[i];
        --guard.failures;
    }
    guard.failed_at[guard.failures++] = now;
    if (guard.failures < guard_failures_allowed)
        return 0;

    // Doubles from 60 up to 1920, then goes to 3600, as 1920 is at least 1800. Failures that age
    // out leave this length as it is.
    if (guard.pause == 0)
        guard.pause = guard_first_pause;
    else
        guard.pause =
            guard.pause >= guard_longest_pause / 2 ? guard_longest_pause : guard.pause * 2;
    guard.resume_at = now + guard.pause;
    return guard.pause;
}

void guard_succeeded(pairing_guard &guard)
{
    // The proven nodes stay; failed_at needs no clearing, since failures bounds what is read.
    guard.failures = 0;
    guard.pause = 0;
    guard.resume_at = 0;
}

bool guard_holds(const pairing_guard &guard, int64_t now)
{
    return now < guard.resume_at;
}

void guard_proven(pairing_guard &guard, std::span<const uint8_t, 6> address, uint8_t type)
{
    // Already there: moved to the newest place.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < guard.proven_count; ++i)
        if (!same_node(guard.proven[i], address, type))
            guard.proven[kept++] = guard.proven[i];
    guard.proven_count = kept;
    // True only for a node that was not listed, as removing it above frees a place.
    if (guard.proven_count == guard_proven_nodes) {
        for (std::size_t i = 1; i < guard_proven_nodes; ++i)
            guard.proven[i - 1] = guard.proven[i];
        --guard.proven_count;
    }
    proven_node &node = guard.proven[guard.proven_count++];
    std::memcpy(node.address, address.data(), sizeof node.address);
    node.type = type;
}

bool guard_knows(const pairing_guard &guard, std::span<const uint8_t, 6> address, uint8_t type)
{
    for (std::size_t i = 0; i < guard.proven_count; ++i)
        if (same_node(guard.proven[i], address, type))
            return true;
    return false;
}
