// SPDX-License-Identifier: GPL-2.0-or-later
// The back-off table over daemon cycles: which cycles try a node that keeps failing, what a link
// forgets, and who gives way when the table is full.
#include "discovery/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace
{

const std::string node = "C0:11:22:33:44:55";

std::string nth(int i)
{
    char text[18];
    std::snprintf(text, sizeof text, "00:AA:01:01:00:%02X", i);
    return text;
}

// Runs `cycles` daemon cycles in which the node is tried whenever it is not held, and the try
// fails unless the cycle is in `links`. Returns the cycles that tried it.
std::vector<uint32_t> tries(backoff_table &table, uint32_t cycles,
                            const std::vector<uint32_t> &links = {})
{
    std::vector<uint32_t> tried;
    for (uint32_t i = 0; i < cycles; ++i) {
        backoff_next_cycle(table);
        if (backoff_holds(table, node))
            continue;
        tried.push_back(table.cycle);
        if (std::find(links.begin(), links.end(), table.cycle) != links.end())
            backoff_linked(table, node);
        else
            backoff_failed(table, node);
    }
    return tried;
}

TEST(backoff, pause_doubles_with_each_failure_up_to_32_cycles)
{
    backoff_table table;
    // Pauses of 1, 2, 4, 8, 16, 32, 32, 32 cycles between the tries.
    EXPECT_EQ(tries(table, 140), (std::vector<uint32_t>{1, 3, 6, 11, 20, 37, 70, 103, 136}));
}

TEST(backoff, a_failing_node_takes_few_of_twenty_cycles)
{
    backoff_table table;
    EXPECT_LE(tries(table, 20).size(), 6u);
}

TEST(backoff, a_link_forgets_the_failures)
{
    backoff_table table;
    // Fails in 1, 3 and 6 and links in 11; its failure in 12 is a first one again, held 1 cycle.
    EXPECT_EQ(tries(table, 14, {11}), (std::vector<uint32_t>{1, 3, 6, 11, 12, 14}));
}

TEST(backoff, one_failure_costs_one_cycle_and_only_that_node)
{
    backoff_table table;
    backoff_next_cycle(table);
    backoff_failed(table, "c0:11:22:33:44:55"); // any letter case names the node
    EXPECT_TRUE(backoff_holds(table, node));
    EXPECT_FALSE(backoff_holds(table, nth(1)));
    backoff_next_cycle(table);
    EXPECT_TRUE(backoff_holds(table, node));
    backoff_next_cycle(table);
    EXPECT_FALSE(backoff_holds(table, node));
}

TEST(backoff, the_oldest_failure_gives_way_when_the_table_is_full)
{
    backoff_table table;
    for (int i = 0; i < static_cast<int>(backoff_capacity); ++i) {
        backoff_next_cycle(table);
        backoff_failed(table, nth(i)); // node i fails first in cycle i + 1
    }
    backoff_next_cycle(table); // cycle 17: a new node takes the slot of node 0
    backoff_failed(table, node);
    EXPECT_TRUE(backoff_holds(table, node));

    // Node 0 has been forgotten: its next failure is a first one (held 1 cycle, not 2), and it
    // pushes out node 1. Node 2 is still remembered: held 2 cycles.
    backoff_next_cycle(table); // 18
    backoff_failed(table, nth(0));
    backoff_failed(table, nth(2));
    backoff_next_cycle(table); // 19
    backoff_next_cycle(table); // 20
    EXPECT_FALSE(backoff_holds(table, nth(0)));
    EXPECT_TRUE(backoff_holds(table, nth(2)));
    backoff_failed(table, nth(1));
    backoff_next_cycle(table); // 21
    EXPECT_TRUE(backoff_holds(table, nth(1)));
    backoff_next_cycle(table); // 22
    EXPECT_FALSE(backoff_holds(table, nth(1))) << "node 1 was forgotten as well";
}

TEST(backoff, survives_the_cycle_count_wrapping)
{
    backoff_table table;
    table.cycle = std::numeric_limits<uint32_t>::max() - 1;
    const std::vector<uint32_t> tried = tries(table, 8);
    // Cycles max, 0 (held), 1, 2 and 3 (held), 4, ...
    EXPECT_EQ(tried, (std::vector<uint32_t>{std::numeric_limits<uint32_t>::max(), 1, 4}));
}

} // namespace
