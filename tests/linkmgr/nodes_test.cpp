// SPDX-License-Identifier: GPL-2.0-or-later
// The link manager's memory of the nodes it hears: appearances, what is said once per
// appearance, who gets the pairing slot, and the budget of lines for a crowd.
#include "linkmgr/nodes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{

node_address node(int n, address_type type = address_type::le_public)
{
    char text[18];
    std::snprintf(text, sizeof text, "00:AA:01:%02X:00:%02X", n & 0xFF, n & 0xFF);
    return node_address{to_address_text(text), type};
}

TEST(nodes, an_appearance_ends_after_the_gap)
{
    node_table table;
    bool appeared = false;
    node_entry &first = nodes_heard(table, node(1), 1000, appeared);
    EXPECT_TRUE(appeared);
    first.weight = node_weight::refused;
    EXPECT_TRUE(nodes_first_telling(first, pass_reason::other_network));
    EXPECT_FALSE(nodes_first_telling(first, pass_reason::other_network));
    EXPECT_TRUE(nodes_first_telling(first, pass_reason::backed_off));

    // Heard again and again within the gap: the same appearance, weighed and told once.
    for (int64_t t = 1000; t <= 1000 + 5 * node_appearance_gap_ms;
         t += node_appearance_gap_ms / 2) {
        node_entry &again = nodes_heard(table, node(1), t, appeared);
        EXPECT_FALSE(appeared) << t;
        EXPECT_EQ(&again, &first);
        EXPECT_EQ(again.weight, node_weight::refused);
        EXPECT_FALSE(nodes_first_telling(again, pass_reason::other_network));
    }
    // Unheard for longer than the gap: a new appearance, weighed and told afresh.
    const int64_t later = 1000 + 5 * node_appearance_gap_ms + node_appearance_gap_ms + 1;
    node_entry &back = nodes_heard(table, node(1), later, appeared);
    EXPECT_TRUE(appeared);
    EXPECT_EQ(back.weight, node_weight::unweighed);
    EXPECT_EQ(back.appeared_at, later);
    EXPECT_TRUE(nodes_first_telling(back, pass_reason::other_network));
}

TEST(nodes, the_kinds_of_address_are_different_nodes)
{
    node_table table;
    bool appeared = false;
    node_entry &pub = nodes_heard(table, node(1), 0, appeared);
    node_entry &random = nodes_heard(table, node(1, address_type::le_random), 0, appeared);
    EXPECT_TRUE(appeared);
    EXPECT_NE(&pub, &random);
    EXPECT_EQ(nodes_find(table, node(1)), &pub);
    // Addresses compare ignoring case.
    const node_address lower{to_address_text("00:aa:01:01:00:01"), address_type::le_public};
    EXPECT_EQ(nodes_find(table, lower), &pub);
    EXPECT_EQ(nodes_find(table, node(2)), nullptr);
}

TEST(nodes, a_crowd_pushes_out_the_node_heard_longest_ago)
{
    node_table table;
    bool appeared = false;
    for (int n = 0; n < static_cast<int>(node_table_capacity); ++n)
        nodes_heard(table, node(n), 100 + n, appeared);
    // Node 0 is heard again: node 1 is now the one heard longest ago.
    nodes_heard(table, node(0), 500, appeared);
    nodes_heard(table, node(200), 600, appeared);
    EXPECT_TRUE(appeared);
    EXPECT_NE(nodes_find(table, node(0)), nullptr);
    EXPECT_EQ(nodes_find(table, node(1)), nullptr);
    EXPECT_NE(nodes_find(table, node(2)), nullptr);
    EXPECT_NE(nodes_find(table, node(200)), nullptr);
}

TEST(nodes, the_owners_nodes_get_the_pairing_slot_first_then_the_longest_waiting)
{
    struct waiter {
        int n;
        bool known;
        int64_t since;
        int64_t heard;
    };
    struct slot_case {
        const char *what;
        std::vector<waiter> waiters;
        int expected; // -1: none
    };
    const int64_t now = 100'000;
    const int64_t fresh = 15'000;
    const slot_case cases[] = {
        {"none waits", {}, -1},
        {"the longest waiting stranger", {{1, false, 300, now}, {2, false, 200, now}}, 2},
        {"a known node before an earlier stranger",
         {{1, false, 100, now}, {2, true, 900, now}, {3, true, 950, now}},
         2},
        {"one not heard lately has gone",
         {{1, true, 100, now - fresh - 1}, {2, false, 500, now}},
         2},
        {"all gone", {{1, true, 100, now - fresh - 1}}, -1},
    };
    for (const slot_case &c : cases) {
        node_table table;
        bool appeared = false;
        for (const waiter &w : c.waiters) {
            node_entry &entry = nodes_heard(table, node(w.n), w.heard, appeared);
            entry.waiting = true;
            entry.known = w.known;
            entry.waiting_since = w.since;
        }
        node_entry *next = nodes_next_waiting(table, now, fresh);
        if (c.expected < 0) {
            EXPECT_EQ(next, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(next, nullptr) << c.what;
        EXPECT_EQ(next, nodes_find(table, node(c.expected))) << c.what;
    }
    // A node that is gone stops waiting.
    node_table table;
    bool appeared = false;
    node_entry &gone = nodes_heard(table, node(1), 0, appeared);
    gone.waiting = true;
    EXPECT_EQ(nodes_next_waiting(table, fresh + 1, fresh), nullptr);
    EXPECT_FALSE(gone.waiting);
}

TEST(line_budget, holds_back_a_crowd_and_says_how_many_once)
{
    line_budget budget;
    int64_t t = 5000;
    for (uint32_t i = 0; i < line_budget_lines; ++i)
        EXPECT_TRUE(line_budget_take(budget, t + i));
    for (int i = 0; i < 7; ++i)
        EXPECT_FALSE(line_budget_take(budget, t + 100));
    // Within the window nothing is said of them yet.
    EXPECT_EQ(line_budget_held_back(budget, t + 200), 0u);
    // A new window: the count once, then the lines again.
    t += line_budget_window_ms;
    EXPECT_EQ(line_budget_held_back(budget, t), 7u);
    EXPECT_EQ(line_budget_held_back(budget, t), 0u);
    EXPECT_TRUE(line_budget_take(budget, t));
}

} // namespace
