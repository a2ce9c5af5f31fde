// SPDX-License-Identifier: GPL-2.0-or-later
#include "eventloop/queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace
{

// Exercises the queue through its public calls, using pointers into one small static array, so an
// element can be checked by address when it comes back and by number inside callbacks. Helpers
// build a queue from a list of numbers and read it back without changing it. The plain tests cover
// null arguments, upkeep of the tail and bulk removal; the later ones change the queue from inside
// a running queue_foreach. Each value equals its index, so item(3) points at 3.
int values[8] = {0, 1, 2, 3, 4, 5, 6, 7};

// Here n must be 0 to 7. The storage is static, so elements need no freeing and tests can pass
// nullptr as the destroy function.
void *item(int n)
{
    return &values[n];
}
// Reads without a null check, so a test that stores a null element must not call contents or the
// matchers on it.
int number(const void *data)
{
    return *static_cast<const int *>(data);
}

// The address in match_data must point to an int that lives until the queue call returns.
bool match_number(const void *data, const void *match_data)
{
    return number(data) == *static_cast<const int *>(match_data);
}

// Comparing with 1 is enough because the values are never negative; -1 % 2 would give -1.
bool match_odd(const void *data, const void *)
{
    return number(data) % 2 == 1;
}

std::vector<int> contents(struct queue *queue)
{
    std::vector<int> out;
    // The lambda captures nothing, so the result vector travels through the user pointer.
    queue_foreach(
        queue,
        [](void *data, void *user) {
            static_cast<std::vector<int> *>(user)->push_back(number(data));
        },
        &out);
    return out;
}

// The first number becomes the head. The caller owns the queue and has to destroy it.
struct queue *queue_of(std::initializer_list<int> numbers)
{
    struct queue *queue = queue_new();
    for (int n : numbers)
        EXPECT_TRUE(queue_push_tail(queue, item(n)));
    return queue;
}

TEST(Queue, NullQueueIsAccepted)
{
    EXPECT_TRUE(queue_isempty(nullptr));
    EXPECT_FALSE(queue_push_tail(nullptr, item(1)));
    EXPECT_EQ(queue_pop_head(nullptr), nullptr);
    EXPECT_EQ(queue_remove_if(nullptr, match_odd, nullptr), nullptr);
    EXPECT_EQ(queue_remove_all(nullptr, nullptr, nullptr, nullptr), 0u);
    queue_foreach(
        nullptr, [](void *, void *) { FAIL(); }, nullptr);
    queue_destroy(nullptr, [](void *) { FAIL(); });
}

TEST(Queue, PopOfLastEntryEmptiesHeadAndTail)
{
    struct queue *queue = queue_of({1});
    EXPECT_EQ(queue_pop_head(queue), item(1));
    EXPECT_TRUE(queue_isempty(queue));
    // Popping an empty queue gives null rather than failing.
    EXPECT_EQ(queue_pop_head(queue), nullptr);
    // A stale tail would link the new entry behind the freed one and lose it.
    ASSERT_TRUE(queue_push_tail(queue, item(2)));
    ASSERT_TRUE(queue_push_tail(queue, item(3)));
    EXPECT_EQ(contents(queue), (std::vector<int>{2, 3}));
    EXPECT_EQ(queue_pop_head(queue), item(2));
    EXPECT_EQ(queue_pop_head(queue), item(3));
    EXPECT_TRUE(queue_isempty(queue));
    queue_destroy(queue, nullptr);
}

TEST(Queue, ForeachOnEmptyQueueCallsNothing)
{
    struct queue *queue = queue_new();
    queue_foreach(
        queue, [](void *, void *) { FAIL(); }, nullptr);
    ASSERT_TRUE(queue_push_tail(queue, item(1)));
    // A null function is accepted even when there is an entry to visit, and the entry stays for
    // the pop below.
    queue_foreach(queue, nullptr, nullptr);
    EXPECT_EQ(queue_pop_head(queue), item(1));
    queue_destroy(queue, nullptr);
}

TEST(Queue, RemoveIfTakesOnlyTheFirstMatchAndKeepsTheTail)
{
    struct queue *queue = queue_of({2, 1, 3});
    // 2 is passed over and 1 is taken; 3 is odd too but stays, leaving 2, 3.
    EXPECT_EQ(queue_remove_if(queue, match_odd, nullptr), item(1));
    EXPECT_EQ(contents(queue), (std::vector<int>{2, 3}));
    const int three = 3;
    EXPECT_EQ(queue_remove_if(queue, match_number, &three), item(3));
    // The tail moved back to the predecessor: appending must follow 2.
    ASSERT_TRUE(queue_push_tail(queue, item(4)));
    EXPECT_EQ(contents(queue), (std::vector<int>{2, 4}));
    EXPECT_EQ(queue_remove_if(queue, match_odd, nullptr), nullptr);
    // A null matcher removes nothing here, while queue_remove_all treats it as matching
    // everything.
    EXPECT_EQ(queue_remove_if(queue, nullptr, nullptr), nullptr);
    queue_destroy(queue, nullptr);
}

// A pop returns null both for a stored null and for an empty queue, so only queue_isempty tells
// the two apart.
TEST(Queue, NullDataIsStored)
{
    struct queue *queue = queue_new();
    ASSERT_TRUE(queue_push_tail(queue, nullptr));
    EXPECT_FALSE(queue_isempty(queue));
    EXPECT_EQ(queue_pop_head(queue), nullptr);
    EXPECT_TRUE(queue_isempty(queue));
    queue_destroy(queue, nullptr);
}

// What each destroy call saw: the element and whether the queue read as empty.
struct DestroyLog {
    struct queue *queue = nullptr;
    std::vector<int> destroyed;
    // Holds the queue's contents at each destroy call, index for index with destroyed.
    std::vector<std::vector<int>> seen;
};
// The destroy callback receives only the element, so it finds its log here. A test must set this,
// and the log's queue, before a removal can call log_destroy.
DestroyLog *destroy_log = nullptr;

// Walks the queue in the middle of a removal, so the queue has to be readable whenever a callback
// runs.
void log_destroy(void *data)
{
    destroy_log->destroyed.push_back(number(data));
    destroy_log->seen.push_back(contents(destroy_log->queue));
}

TEST(Queue, RemoveAllWithoutMatchDetachesFirst)
{
    DestroyLog log;
    destroy_log = &log;
    log.queue = queue_of({1, 2, 3});
    EXPECT_EQ(queue_remove_all(log.queue, nullptr, nullptr, log_destroy), 3u);
    EXPECT_EQ(log.destroyed, (std::vector<int>{1, 2, 3}));
    // Three empty snapshots: even the first callback already finds the queue empty, with 2 and 3
    // still to be destroyed.
    EXPECT_EQ(log.seen, (std::vector<std::vector<int>>(3)));
    EXPECT_TRUE(queue_isempty(log.queue));
    queue_destroy(log.queue, nullptr);
}

TEST(Queue, RemoveAllWithMatchUnlinksEachBeforeItsDestroy)
{
    DestroyLog log;
    destroy_log = &log;
    log.queue = queue_of({1, 2, 3});
    EXPECT_EQ(queue_remove_all(log.queue, match_odd, nullptr, log_destroy), 2u);
    EXPECT_EQ(log.destroyed, (std::vector<int>{1, 3}));
    // Destroying 1 sees 2, 3 and destroying 3 sees only 2, so each entry is gone before its own
    // callback.
    EXPECT_EQ(log.seen, (std::vector<std::vector<int>>{{2, 3}, {2}}));
    EXPECT_EQ(contents(log.queue), (std::vector<int>{2}));
    EXPECT_EQ(queue_remove_all(log.queue, match_odd, nullptr, log_destroy), 0u);
    // The surviving 2 goes through the callback as well, which extends the log to 1, 3, 2.
    queue_destroy(log.queue, log_destroy);
    EXPECT_EQ(log.destroyed, (std::vector<int>{1, 3, 2}));
}

TEST(Queue, RemoveAllSurvivesADestroyCallbackThatDestroysTheQueue)
{
    // Static, so that the lambda can reach it without a capture.
    static struct queue *victim;
    victim = queue_of({1, 2, 3});
    static std::vector<int> destroyed;
    // The vector outlives one run of the test, so a repeated run in the same process must start
    // from empty.
    destroyed.clear();
    const unsigned int removed = queue_remove_all(victim, match_odd, nullptr, [](void *data) {
        destroyed.push_back(number(data));
        if (destroyed.size() == 1)
            queue_destroy(victim, nullptr);
    });
    // The removal stops after 1 although 3 also matches, since the queue no longer exists. For the
    // same reason no queue_destroy follows.
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(destroyed, (std::vector<int>{1}));
}

// queue_foreach with a function that changes the queue when it is handed a given element.
struct ForeachCase {
    std::string name;
    int trigger; // element at which the action runs
    std::function<void(struct queue *&)> action;
    std::vector<int> visited;
    std::vector<int> remaining; // empty and unused when the action destroyed the queue
    // Tells the test to neither read nor destroy the queue afterwards.
    bool destroys = false;
};

struct ForeachRun {
    struct queue *queue;
    const ForeachCase *test;
    std::vector<int> visited;
};

// Records the element before acting, so the trigger counts as visited even if the action removes
// it.
void foreach_step(void *data, void *user)
{
    auto *run = static_cast<ForeachRun *>(user);
    run->visited.push_back(number(data));
    if (number(data) == run->test->trigger)
        run->test->action(run->queue);
}

void remove_number(struct queue *queue, int n)
{
    // The parameter's own address serves as match data. If n is not queued, the result is null and
    // the check fails.
    EXPECT_EQ(queue_remove_if(queue, match_number, &n), item(n));
}

// The test library finds this by argument lookup and prints the case name in failure messages.
void PrintTo(const ForeachCase &test, std::ostream *out)
{
    *out << test.name;
}

class QueueForeach : public testing::TestWithParam<ForeachCase>
{
};

TEST_P(QueueForeach, FollowsChangesMadeByTheFunction)
{
    const ForeachCase &test = GetParam();
    ForeachRun run{queue_of({1, 2, 3, 4}), &test, {}};
    queue_foreach(run.queue, foreach_step, &run);
    EXPECT_EQ(run.visited, test.visited);
    if (!test.destroys) {
        EXPECT_EQ(contents(run.queue), test.remaining);
        queue_destroy(run.queue, nullptr);
    }
}

// Visits follow the live queue: dropping 3 while at 2 gives 1, 2, 4, and adding 5 while at 4 gets
// 5 visited. The names become test name suffixes, so they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Changes, QueueForeach,
    testing::Values(
        ForeachCase{"RemoveCurrent",
                    2,
                    [](struct queue *&q) { remove_number(q, 2); },
                    {1, 2, 3, 4},
                    {1, 3, 4}},
        ForeachCase{"PopCurrentHead",
                    1,
                    [](struct queue *&q) { queue_pop_head(q); },
                    {1, 2, 3, 4},
                    {2, 3, 4}},
        ForeachCase{
            "RemoveNext", 2, [](struct queue *&q) { remove_number(q, 3); }, {1, 2, 4}, {1, 2, 4}},
        ForeachCase{"RemoveLastFromTail",
                    4,
                    [](struct queue *&q) { remove_number(q, 4); },
                    {1, 2, 3, 4},
                    {1, 2, 3}},
        ForeachCase{"Empty",
                    2,
                    [](struct queue *&q) { queue_remove_all(q, nullptr, nullptr, nullptr); },
                    {1, 2},
                    {}},
        ForeachCase{
            "Destroy", 2, [](struct queue *&q) { queue_destroy(q, nullptr); }, {1, 2}, {}, true},
        ForeachCase{"AppendAtTail",
                    4,
                    [](struct queue *&q) { queue_push_tail(q, item(5)); },
                    {1, 2, 3, 4, 5},
                    {1, 2, 3, 4, 5}},
        // The old successor of a removed current entry is removed as well: the iteration must
        // neither read a freed entry nor hand a removed element to the function.
        ForeachCase{"RemoveCurrentThenNext",
                    2,
                    [](struct queue *&q) {
                        remove_number(q, 2);
                        remove_number(q, 3);
                    },
                    {1, 2, 4},
                    {1, 4}},
        ForeachCase{"RemoveCurrentAndAllAfter",
                    2,
                    [](struct queue *&q) {
                        remove_number(q, 2);
                        remove_number(q, 3);
                        remove_number(q, 4);
                    },
                    {1, 2},
                    {1}},
        ForeachCase{"EmptyThenAppend",
                    2,
                    [](struct queue *&q) {
                        // Once emptied, the walk ends: the 6 appended next stays queued but is not
                        // visited.
                        queue_remove_all(q, nullptr, nullptr, nullptr);
                        queue_push_tail(q, item(6));
                    },
                    {1, 2},
                    {6}}),
    [](const testing::TestParamInfo<ForeachCase> &param) { return param.param.name; });

TEST(Queue, NestedForeachWithRemovalOfTheOuterEntry)
{
    struct Run {
        struct queue *queue;
        std::vector<int> outer;
    } run{queue_of({1, 2, 3}), {}};
    queue_foreach(
        run.queue,
        [](void *data, void *user) {
            auto *r = static_cast<Run *>(user);
            r->outer.push_back(number(data));
            if (number(data) == 1) {
                // An inner iteration that removes the entry the outer one holds.
                queue_foreach(
                    r->queue,
                    [](void *d, void *u) {
                        // The inner walk passes all three elements but removes only 1, which the
                        // outer walk is still handling.
                        if (number(d) == 1)
                            remove_number(static_cast<struct queue *>(u), 1);
                    },
                    r->queue);
            }
        },
        &run);
    // The outer walk still goes on to 2 and 3 after losing its current entry.
    EXPECT_EQ(run.outer, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(contents(run.queue), (std::vector<int>{2, 3}));
    queue_destroy(run.queue, nullptr);
}

} // namespace
