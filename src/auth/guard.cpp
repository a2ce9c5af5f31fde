#include "auth/guard.h"

int64_t guard_failed(pairing_guard &guard, int64_t now)
{
    // Failures that lie a whole window back no longer count.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < guard.failures; ++i)
        if (now - guard.failed_at[i] < guard_window)
            guard.failed_at[kept++] = guard.failed_at[i];
    guard.failures = kept;

    if (guard.failures == guard_failures_allowed) {
        for (uint32_t i = 1; i < guard_failures_allowed; ++i)
            guard.failed_at[i - 1] = guard.failed_at[i];
        --guard.failures;
    }
    guard.failed_at[guard.failures++] = now;
    if (guard.failures < guard_failures_allowed)
        return 0;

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
    guard = {};
}

bool guard_holds(const pairing_guard &guard, int64_t now)
{
    return now < guard.resume_at;
}
