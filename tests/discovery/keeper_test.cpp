// SPDX-License-Identifier: GPL-2.0-or-later
// The discovery kept running, against a scripted kernel on the other end of a socketpair: it is
// started at once, stopped and started again when its window is over, started again when the
// kernel ends it (a second later when the kernel ends each one at once), a refusal is said once
// and tried again, and a stop that is wanted is sent.
#include "discovery/keeper.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "../mgmt/fake_kernel.h"
#include "auth/pairing.h"
#include "eventloop/mainloop.h"
#include "eventloop/timer.h"
#include "mgmt/mgmt.h"

namespace
{

using clock_type = std::chrono::steady_clock;

constexpr uint16_t op_start = 0x003A, op_stop = 0x0024;
constexpr uint16_t ev_discovering = 0x0013;
constexpr uint8_t busy = 0x0A, not_powered = 0x0F;

// How the scripted kernel answers.
struct script {
    std::vector<uint8_t> start_answers; // one status per start, then success
    bool ends_each_at_once = false;     // Discovering (disabled) right after each start
};

struct event {
    uint16_t code;
    double at; // seconds since the run began
};

struct outcome {
    std::vector<event> commands;
    std::vector<uint8_t> refusals;
    std::string err, out;
};

struct run_state {
    discovery_keeper keeper;
    std::vector<uint8_t> refusals;
};

void refused(uint8_t status, void *user_data)
{
    static_cast<run_state *>(user_data)->refusals.push_back(status);
}

void quit(int fd, uint32_t, void *)
{
    timer_drain(fd);
    mainloop_quit();
}

struct action_at {
    long ms;
    void (*act)(run_state &, FakeKernel &);
};

// Runs the keeper for `ms` against the script; `actions` happen at their times.
outcome run(const script &s, long ms, std::vector<action_at> actions = {})
{
    mainloop_init();
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    mgmt_channel = mgmt_new(fds[0]);
    mgmt_set_close_on_unref(mgmt_channel, true);
    FakeKernel kernel;
    kernel.attach(fds[1]);
    const auto start = clock_type::now();
    outcome result;
    auto seconds = [start] {
        return std::chrono::duration<double>(clock_type::now() - start).count();
    };
    std::size_t starts = 0;
    kernel.on_packet([&](FakeKernel &k, const Packet &p) {
        result.commands.push_back({p.code, seconds()});
        if (p.code == op_start) {
            const uint8_t status = starts < s.start_answers.size() ? s.start_answers[starts] : 0;
            ++starts;
            k.complete(p.code, p.index, status, std::vector<uint8_t>{0x06});
            if (status != 0)
                return;
            k.send_event(ev_discovering, p.index, std::vector<uint8_t>{0x06, 0x01});
            if (s.ends_each_at_once)
                k.send_event(ev_discovering, p.index, std::vector<uint8_t>{0x06, 0x00});
        } else if (p.code == op_stop) {
            k.send_event(ev_discovering, p.index, std::vector<uint8_t>{0x06, 0x00});
            k.complete(p.code, p.index, 0, std::vector<uint8_t>{0x06});
        }
    });

    run_state state;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(discovery_keeper_open(state.keeper, 0, 1, refused, &state));
    discovery_keeper_want(state.keeper, true);
    // The actions and the end, each on a timer of its own.
    struct pending {
        int fd;
        action_at action;
        run_state *state;
        FakeKernel *kernel;
    };
    std::vector<pending> timers;
    timers.reserve(actions.size());
    for (const action_at &a : actions) {
        timers.push_back({timer_new(), a, &state, &kernel});
        timer_arm(timers.back().fd, a.ms);
        mainloop_add_fd(
            timers.back().fd, EPOLLIN,
            [](int fd, uint32_t, void *user_data) {
                timer_drain(fd);
                auto *p = static_cast<pending *>(user_data);
                p->action.act(*p->state, *p->kernel);
            },
            &timers.back(), nullptr);
    }
    const int end = timer_new();
    timer_arm(end, ms);
    mainloop_add_fd(end, EPOLLIN, quit, nullptr, nullptr);
    mainloop_run();
    discovery_keeper_close(state.keeper);
    close(end);
    for (const pending &p : timers)
        close(p.fd);
    result.err = ::testing::internal::GetCapturedStderr();
    result.out = ::testing::internal::GetCapturedStdout();
    mgmt_unref(mgmt_channel);
    mgmt_channel = nullptr;
    result.refusals = state.refusals;
    return result;
}

std::vector<double> times_of(const outcome &o, uint16_t code)
{
    std::vector<double> at;
    for (const event &e : o.commands)
        if (e.code == code)
            at.push_back(e.at);
    return at;
}

TEST(discovery_keeper, starts_at_once_and_again_after_each_window)
{
    const outcome o = run({}, 3500);
    const std::vector<double> starts = times_of(o, op_start);
    const std::vector<double> stops = times_of(o, op_stop);
    ASSERT_GE(starts.size(), 3u);
    EXPECT_LT(starts[0], 0.5);
    // Started, stopped after its one-second window, started again at once: in turn.
    ASSERT_GE(stops.size(), starts.size() - 1);
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        EXPECT_GE(stops[i] - starts[i], 0.9) << i;
        EXPECT_LT(starts[i + 1] - stops[i], 0.6) << i;
    }
    EXPECT_EQ(o.err, "");
}

// A kernel that ends every discovery at once costs a start a second, not a busy loop.
TEST(discovery_keeper, a_discovery_that_ends_at_once_is_started_again_a_second_later)
{
    const outcome o = run({.ends_each_at_once = true}, 3500);
    const std::vector<double> starts = times_of(o, op_start);
    ASSERT_GE(starts.size(), 2u);
    EXPECT_LE(starts.size(), 5u);
    for (std::size_t i = 0; i + 1 < starts.size(); ++i)
        EXPECT_GE(starts[i + 1] - starts[i], 0.9) << i;
    EXPECT_TRUE(times_of(o, op_stop).empty());
}

// Ended by a connection of the caller's that is made now: started again at once, and the next
// one that ends at once waits its second again.
TEST(discovery_keeper, a_discovery_ended_by_a_connection_is_resumed_when_it_is_made)
{
    const outcome o =
        run({.ends_each_at_once = true}, 2500,
            {{300, [](run_state &s, FakeKernel &) { discovery_keeper_resume(s.keeper); }}});
    const std::vector<double> starts = times_of(o, op_start);
    ASSERT_GE(starts.size(), 3u);
    // Without the resume the second start would wait a second after the first.
    EXPECT_GE(starts[1], 0.25);
    EXPECT_LT(starts[1] - starts[0], 0.9);
    EXPECT_GE(starts[2] - starts[1], 0.9);
    EXPECT_TRUE(times_of(o, op_stop).empty());
}

// Another program's discovery: said once, left alone, and ours runs once that one ends.
TEST(discovery_keeper, a_refusal_is_said_once_and_tried_again)
{
    const outcome o =
        run({.start_answers = {busy, busy}}, 1500,
            {{300, [](run_state &s, FakeKernel &) { discovery_keeper_retry(s.keeper); }},
             {600, [](run_state &, FakeKernel &k) {
                  // The other program's discovery ends (another type than ours).
                  k.send_event(ev_discovering, 0, std::vector<uint8_t>{0x07, 0x00});
              }}});
    const std::vector<double> starts = times_of(o, op_start);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_GE(starts[1], 0.25);
    EXPECT_GE(starts[2], 0.55);
    EXPECT_EQ(o.err, "Enable scan failed: Busy\n");
    EXPECT_EQ(o.out, "Scanning again\n");
    EXPECT_EQ(o.refusals, (std::vector<uint8_t>{busy, busy}));
}

TEST(discovery_keeper, not_powered_is_handed_to_the_owner)
{
    const outcome o = run({.start_answers = {not_powered}}, 300);
    EXPECT_EQ(o.refusals, std::vector<uint8_t>{not_powered});
    EXPECT_EQ(times_of(o, op_start).size(), 1u);
}

TEST(discovery_keeper, a_discovery_no_longer_wanted_is_stopped_and_not_started_again)
{
    const outcome o =
        run({}, 2500,
            {{300, [](run_state &s, FakeKernel &) { discovery_keeper_want(s.keeper, false); }}});
    const std::vector<double> starts = times_of(o, op_start);
    const std::vector<double> stops = times_of(o, op_stop);
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_GE(stops[0], 0.25);
    EXPECT_LT(stops[0], 0.95);
}

} // namespace
