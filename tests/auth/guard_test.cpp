// SPDX-License-Identifier: GPL-2.0-or-later
// The failure guard over time: when a pause starts, how long it lasts and grows, what a success
// forgets, and which failures have aged out of the window.
#include "auth/guard.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace
{

// One step of a story: at `time`, a failure (expecting the pause it starts, 0 for none), a
// success, or a look at whether pairing is paused.
struct step {
    enum kind { fail, succeed, paused, not_paused } what;
    int64_t time;
    int64_t pause = 0; // for fail
};

struct story {
    const char *name;
    std::vector<step> steps;
};

void PrintTo(const story &s, std::ostream *os)
{
    *os << s.name;
}

class GuardStory : public ::testing::TestWithParam<story>
{
};

TEST_P(GuardStory, Holds)
{
    pairing_guard guard;
    for (const step &s : GetParam().steps) {
        SCOPED_TRACE("at " + std::to_string(s.time));
        switch (s.what) {
        case step::fail:
            EXPECT_EQ(guard_failed(guard, s.time), s.pause);
            break;
        case step::succeed:
            guard_succeeded(guard);
            break;
        case step::paused:
            EXPECT_TRUE(guard_holds(guard, s.time));
            break;
        case step::not_paused:
            EXPECT_FALSE(guard_holds(guard, s.time));
            break;
        }
    }
}

using k = step;
// A start well away from 0, so that nothing depends on the clock's origin.
constexpr int64_t t0 = 100000;

INSTANTIATE_TEST_SUITE_P(
    Stories, GuardStory,
    ::testing::Values(
        story{"two_failures_pause_nothing",
              {{k::not_paused, t0}, {k::fail, t0}, {k::fail, t0 + 1}, {k::not_paused, t0 + 1}}},
        story{"the_third_within_ten_minutes_pauses_a_minute",
              {{k::fail, t0},
               {k::fail, t0 + 300},
               {k::fail, t0 + 599, 60},
               {k::paused, t0 + 599},
               {k::paused, t0 + 658},
               {k::not_paused, t0 + 659}}},
        // The first failure is exactly a window old when the third comes: two in the window.
        story{"a_failure_a_window_old_no_longer_counts",
              {{k::fail, t0},
               {k::fail, t0 + 300},
               {k::fail, t0 + 600, 0},
               {k::not_paused, t0 + 600},
               {k::fail, t0 + 601, 60}}},
        // After each pause the next failure, still with two others in the window, doubles it.
        story{"each_further_failure_doubles_the_pause_up_to_an_hour",
              {{k::fail, t0},
               {k::fail, t0 + 1},
               {k::fail, t0 + 2, 60},
               {k::fail, t0 + 62, 120},
               {k::paused, t0 + 181},
               {k::not_paused, t0 + 182},
               {k::fail, t0 + 182, 240},
               // The two before it are still in the window when this pause ends.
               {k::fail, t0 + 422, 480},
               // Pauses this long let the window empty: two failures start nothing, the third
               // goes on doubling from where it was.
               {k::fail, t0 + 902, 0},
               {k::fail, t0 + 903, 960},
               {k::fail, t0 + 1863, 0},
               {k::fail, t0 + 1864, 0},
               {k::fail, t0 + 1865, 1920},
               {k::fail, t0 + 3785, 0},
               {k::fail, t0 + 3786, 0},
               {k::fail, t0 + 3787, 3600},
               {k::fail, t0 + 7387, 0},
               {k::fail, t0 + 7388, 0},
               {k::fail, t0 + 7389, 3600},
               {k::paused, t0 + 10988},
               {k::not_paused, t0 + 10989}}},
        story{"a_success_forgets_the_failures",
              {{k::fail, t0},
               {k::fail, t0 + 1},
               {k::succeed, t0 + 2},
               {k::fail, t0 + 3, 0},
               {k::fail, t0 + 4, 0},
               {k::fail, t0 + 5, 60}}},
        story{"a_success_ends_a_pause_and_its_growth",
              {{k::fail, t0},
               {k::fail, t0 + 1},
               {k::fail, t0 + 2, 60},
               {k::fail, t0 + 62, 120},
               {k::succeed, t0 + 100},
               {k::not_paused, t0 + 100},
               {k::fail, t0 + 101, 0},
               {k::fail, t0 + 102, 0},
               {k::fail, t0 + 103, 60}}},
        // Failures may come with the same time (a coarse clock): each one counts.
        story{"failures_in_the_same_second_each_count",
              {{k::fail, t0}, {k::fail, t0}, {k::fail, t0, 60}, {k::paused, t0}}}),
    [](const ::testing::TestParamInfo<story> &s) { return std::string(s.param.name); });

// The nodes that proved the passkey: each remembered once, the oldest giving way, the type
// counting as part of the node, and a failure or a success forgetting none of them.
TEST(guard_proven, remembers_the_latest_nodes)
{
    auto address = [](uint8_t last) { return std::array<uint8_t, 6>{last, 0, 1, 1, 0xAA, 0}; };
    pairing_guard guard;
    EXPECT_FALSE(guard_knows(guard, address(1), 1));
    guard_proven(guard, address(1), 1);
    EXPECT_TRUE(guard_knows(guard, address(1), 1));
    EXPECT_FALSE(guard_knows(guard, address(1), 2)) << "the same bytes as a random address";
    EXPECT_FALSE(guard_knows(guard, address(2), 1));

    // Node 1 again, then seven others: it was moved to the newest place, so node 2 goes.
    guard_proven(guard, address(2), 1);
    guard_proven(guard, address(1), 1);
    for (uint8_t i = 3; i < 3 + guard_proven_nodes - 1; ++i)
        guard_proven(guard, address(i), 1);
    EXPECT_TRUE(guard_knows(guard, address(1), 1));
    EXPECT_FALSE(guard_knows(guard, address(2), 1));
    for (uint8_t i = 3; i < 3 + guard_proven_nodes - 1; ++i)
        EXPECT_TRUE(guard_knows(guard, address(i), 1)) << int(i);

    guard_failed(guard, t0);
    guard_succeeded(guard);
    EXPECT_TRUE(guard_knows(guard, address(1), 1));
}

} // namespace
