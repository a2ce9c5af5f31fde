// SPDX-License-Identifier: GPL-2.0-or-later
#include "eventloop/mainloop.h"

#include "helpers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <pthread.h>
#include <thread>
#include <vector>

namespace
{

// Counts callback and destroy calls of one watch; the loop quits from the callback when asked.
struct Watch {
    int calls = 0;
    uint32_t last_events = 0;
    int destroys = 0;
    bool quit = false;
    std::vector<int> *destroy_order = nullptr;
    int fd = -1;
};

void watch_event(int, uint32_t events, void *user_data)
{
    auto *w = static_cast<Watch *>(user_data);
    ++w->calls;
    w->last_events = events;
    if (w->quit)
        mainloop_quit();
}

void watch_destroy(void *user_data)
{
    auto *w = static_cast<Watch *>(user_data);
    ++w->destroys;
    if (w->destroy_order)
        w->destroy_order->push_back(w->fd);
}

void make_readable(const FdPair &pipe)
{
    ASSERT_EQ(write(pipe.b.get(), "x", 1), 1);
}

class Mainloop : public testing::Test
{
  protected:
    void SetUp() override { mainloop_init(); }
    // Every run ends with a teardown; a test that did not run still must not leak watches.
    void TearDown() override
    {
        mainloop_quit();
        mainloop_run();
    }
};

TEST_F(Mainloop, DescriptorRangeAndCallback)
{
    FdPair p = make_pipe();
    Fd at127 = dup_at(p.a.get(), 127);
    Fd at128 = dup_at(p.a.get(), 128);
    Watch w;
    EXPECT_EQ(mainloop_add_fd(127, EPOLLIN, watch_event, &w, watch_destroy), 0);
    EXPECT_EQ(registered_events(127), EPOLLIN);
    struct Case {
        int fd;
        mainloop_event_func callback;
    };
    for (const Case c : {Case{128, watch_event}, Case{-1, watch_event}, Case{p.a.get(), nullptr}}) {
        SCOPED_TRACE(c.fd);
        EXPECT_EQ(mainloop_add_fd(c.fd, EPOLLIN, c.callback, &w, watch_destroy), -EINVAL);
        EXPECT_EQ(registered_events(c.fd), std::nullopt);
    }
    for (int fd : {128, -1, 1000}) {
        EXPECT_EQ(mainloop_modify_fd(fd, EPOLLIN), -EINVAL);
        EXPECT_EQ(mainloop_remove_fd(fd), -EINVAL);
    }
    EXPECT_EQ(mainloop_modify_fd(126, EPOLLIN), -ENXIO);
    EXPECT_EQ(mainloop_remove_fd(126), -ENXIO);
    EXPECT_EQ(w.destroys, 0);
    EXPECT_EQ(mainloop_remove_fd(127), 0);
    EXPECT_EQ(w.destroys, 1);
}

TEST_F(Mainloop, SecondAddOfAWatchedDescriptorKeepsTheFirst)
{
    FdPair p = make_pipe();
    Watch first{.quit = true};
    Watch second;
    ASSERT_EQ(mainloop_add_fd(p.a.get(), EPOLLIN, watch_event, &first, watch_destroy), 0);
    EXPECT_EQ(mainloop_add_fd(p.a.get(), EPOLLOUT, watch_event, &second, watch_destroy), -1);
    EXPECT_EQ(second.destroys, 0);
    EXPECT_EQ(registered_events(p.a.get()), EPOLLIN);
    make_readable(p);
    mainloop_run();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(first.destroys, 1);
    EXPECT_EQ(second.calls, 0);
}

TEST_F(Mainloop, ModifyChangesTheKernelMaskAndRemoveAllowsANewAdd)
{
    FdPair p = make_pipe();
    Watch w;
    ASSERT_EQ(mainloop_add_fd(p.b.get(), 0, watch_event, &w, watch_destroy), 0);
    EXPECT_EQ(mainloop_modify_fd(p.b.get(), EPOLLOUT), 0);
    EXPECT_EQ(registered_events(p.b.get()), EPOLLOUT);
    EXPECT_EQ(mainloop_remove_fd(p.b.get()), 0);
    EXPECT_EQ(w.destroys, 1);
    EXPECT_EQ(registered_events(p.b.get()), std::nullopt);
    EXPECT_EQ(mainloop_remove_fd(p.b.get()), -ENXIO);
    EXPECT_EQ(w.destroys, 1);

    Watch again{.quit = true};
    ASSERT_EQ(mainloop_add_fd(p.b.get(), EPOLLOUT, watch_event, &again, watch_destroy), 0);
    mainloop_run();
    EXPECT_EQ(again.calls, 1);
    EXPECT_EQ(again.last_events & EPOLLOUT, static_cast<uint32_t>(EPOLLOUT));
    EXPECT_EQ(w.calls, 0);
}

TEST_F(Mainloop, QuitInABatchStillDispatchesTheRestOfIt)
{
    // Three readable pipes arrive in one batch; whichever is dispatched first quits. All three
    // stay readable, so a second wait would call some of them again.
    FdPair pipes[3] = {make_pipe(), make_pipe(), make_pipe()};
    Watch watches[3];
    for (int i = 0; i < 3; ++i) {
        watches[i].quit = true;
        make_readable(pipes[i]);
        ASSERT_EQ(
            mainloop_add_fd(pipes[i].a.get(), EPOLLIN, watch_event, &watches[i], watch_destroy), 0);
    }
    EXPECT_EQ(mainloop_run(), 0);
    for (const Watch &w : watches) {
        EXPECT_EQ(w.calls, 1);
        EXPECT_EQ(w.destroys, 1);
    }
}

TEST_F(Mainloop, QuitBeforeRunTearsDownWithoutWaiting)
{
    FdPair p = make_pipe();
    Watch w;
    ASSERT_EQ(mainloop_add_fd(p.a.get(), EPOLLIN, watch_event, &w, watch_destroy), 0);
    mainloop_quit();
    EXPECT_EQ(mainloop_run(), 0); // a wait would never end: the pipe stays empty
    EXPECT_EQ(w.calls, 0);
    EXPECT_EQ(w.destroys, 1);
    EXPECT_EQ(count_epoll_instances(), 0);
}

TEST_F(Mainloop, TeardownRunsInAscendingDescriptorOrderAndClosesEpoll)
{
    FdPair p = make_pipe();
    // Descriptors 4 and 9 when free (the lowest free ones from there on otherwise).
    Fd low = Fd(fcntl(p.a.get(), F_DUPFD_CLOEXEC, 4));
    Fd high = Fd(fcntl(p.a.get(), F_DUPFD_CLOEXEC, 9));
    ASSERT_LT(low.get(), high.get());
    std::vector<int> order;
    Watch wl{.destroy_order = &order, .fd = low.get()};
    Watch wh{.destroy_order = &order, .fd = high.get()};
    ASSERT_EQ(mainloop_add_fd(high.get(), EPOLLIN, watch_event, &wh, watch_destroy), 0);
    ASSERT_EQ(mainloop_add_fd(low.get(), EPOLLIN, watch_event, &wl, watch_destroy), 0);
    EXPECT_EQ(count_epoll_instances(), 1);
    mainloop_quit();
    mainloop_run();
    EXPECT_EQ(order, (std::vector<int>{low.get(), high.get()}));
    EXPECT_EQ(count_epoll_instances(), 0);
    // The loop never closes watched descriptors.
    EXPECT_TRUE(fd_is_open(low.get()));
    EXPECT_TRUE(fd_is_open(high.get()));
}

TEST_F(Mainloop, TeardownAlsoRemovesWatchesAddedByDestroyCallbacks)
{
    // A destroy callback that registers a lower descriptor than its own, which one ascending
    // pass has already passed by.
    static FdPair pipes[2];
    pipes[0] = make_pipe();
    pipes[1] = make_pipe();
    static Watch added;
    added = Watch{};
    const int low = std::min(pipes[0].a.get(), pipes[1].a.get());
    const int high = std::max(pipes[0].a.get(), pipes[1].a.get());
    static int low_fd;
    low_fd = low;
    ASSERT_EQ(mainloop_add_fd(high, EPOLLIN, watch_event, nullptr,
                              [](void *) {
                                  EXPECT_EQ(mainloop_add_fd(low_fd, EPOLLIN, watch_event, &added,
                                                            watch_destroy),
                                            0);
                              }),
              0);
    mainloop_quit();
    mainloop_run();
    EXPECT_EQ(added.destroys, 1);
    EXPECT_EQ(count_epoll_instances(), 0);
    pipes[0] = FdPair{};
    pipes[1] = FdPair{};
}

// A destroy callback that registers its descriptor again every time it is removed: a teardown
// that repeats its passes until the table is empty would never end. The cap only keeps a broken
// loop from hanging the test.
struct Stubborn {
    int fd = -1;
    int destroys = 0;
    int refused = 0;
};
Stubborn stubborn;

void register_again(void *)
{
    ++stubborn.destroys;
    if (stubborn.destroys < 1000 &&
        mainloop_add_fd(stubborn.fd, EPOLLIN, watch_event, nullptr, register_again) != 0)
        ++stubborn.refused;
}

TEST_F(Mainloop, TeardownEndsEvenIfADestroyCallbackAlwaysRegistersAgain)
{
    for (bool by_run : {true, false}) {
        SCOPED_TRACE(by_run ? "end of a run" : "init after an unrun init");
        mainloop_init();
        FdPair p = make_pipe();
        stubborn = Stubborn{.fd = p.a.get()};
        ASSERT_EQ(mainloop_add_fd(stubborn.fd, EPOLLIN, watch_event, nullptr, register_again), 0);
        if (by_run) {
            mainloop_quit();
            mainloop_run();
        } else {
            mainloop_init();
        }
        // A few passes, and the callback learns that its last registration was refused.
        EXPECT_GE(stubborn.destroys, 2);
        EXPECT_LE(stubborn.destroys, 8);
        EXPECT_EQ(stubborn.refused, 1);
        // Nothing is left behind, and the loop accepts the descriptor again afterwards.
        EXPECT_EQ(mainloop_remove_fd(stubborn.fd), -ENXIO);
        mainloop_init();
        Watch w;
        EXPECT_EQ(mainloop_add_fd(stubborn.fd, EPOLLIN, watch_event, &w, watch_destroy), 0);
        EXPECT_EQ(mainloop_remove_fd(stubborn.fd), 0);
        EXPECT_EQ(w.destroys, 1);
    }
}

TEST_F(Mainloop, InitAfterAnUnrunInitReleasesTheEarlierWatches)
{
    FdPair p = make_pipe();
    Watch w;
    ASSERT_EQ(mainloop_add_fd(p.a.get(), EPOLLIN, watch_event, &w, watch_destroy), 0);
    mainloop_init();
    EXPECT_EQ(w.destroys, 1);
    EXPECT_EQ(count_epoll_instances(), 1);
    ASSERT_EQ(mainloop_add_fd(p.a.get(), EPOLLIN, watch_event, &w, watch_destroy), 0);
    EXPECT_EQ(mainloop_remove_fd(p.a.get()), 0);
    EXPECT_EQ(w.destroys, 2);
}

TEST_F(Mainloop, RunEndsWhenNoWatchIsLeft)
{
    EXPECT_EQ(mainloop_run(), 0); // nothing could ever wake this wait
    mainloop_init();
    FdPair p = make_pipe();
    make_readable(p);
    static Watch w;
    w = Watch{};
    ASSERT_EQ(mainloop_add_fd(
                  p.a.get(), EPOLLIN,
                  [](int fd, uint32_t, void *user) {
                      ++static_cast<Watch *>(user)->calls;
                      mainloop_remove_fd(fd); // the callback removes its own watch
                  },
                  &w, watch_destroy),
              0);
    EXPECT_EQ(mainloop_run(), 0);
    EXPECT_EQ(w.calls, 1);
    EXPECT_EQ(w.destroys, 1);
}

// A watch whose user data is freed by its destroy callback: dispatching a stale event to it
// is a use-after-free that the address sanitizer reports.
struct Owned {
    int calls = 0;
    int fd = -1;
    int partner = -1;
    FdPair *partner_pipe = nullptr;
    bool readd_partner = false;
};

int stale_calls = 0;
void owned_destroy(void *user_data)
{
    delete static_cast<Owned *>(user_data);
}

void stale_event(int, uint32_t, void *)
{
    ++stale_calls;
}

void owned_event(int, uint32_t, void *user_data)
{
    auto *o = static_cast<Owned *>(user_data);
    ++o->calls;
    // The first one dispatched removes the other watch, which also has an event in this batch.
    if (mainloop_remove_fd(o->partner) == 0 && o->readd_partner) {
        EXPECT_EQ(mainloop_add_fd(o->partner, EPOLLIN, stale_event, nullptr, nullptr), 0);
    }
    mainloop_quit();
}

TEST_F(Mainloop, WatchRemovedByAnotherCallbackOfTheBatchIsNotDispatched)
{
    for (bool readd : {false, true}) {
        SCOPED_TRACE(readd);
        mainloop_init();
        stale_calls = 0;
        FdPair p1 = make_pipe();
        FdPair p2 = make_pipe();
        make_readable(p1);
        make_readable(p2);
        auto *o1 = new Owned{.fd = p1.a.get(), .partner = p2.a.get(), .readd_partner = readd};
        auto *o2 = new Owned{.fd = p2.a.get(), .partner = p1.a.get(), .readd_partner = readd};
        ASSERT_EQ(mainloop_add_fd(p1.a.get(), EPOLLIN, owned_event, o1, owned_destroy), 0);
        ASSERT_EQ(mainloop_add_fd(p2.a.get(), EPOLLIN, owned_event, o2, owned_destroy), 0);
        mainloop_run();
        // Only one of the two ran (and freed the other); a re-added watch on the removed
        // descriptor did not receive the stale event either.
        EXPECT_EQ(stale_calls, 0);
    }
}

std::atomic<int> signals_caught{0};
void quit_on_signal(int)
{
    ++signals_caught;
    mainloop_quit();
}
void count_signal(int)
{
    ++signals_caught;
}

// Delivers SIGUSR1 to the loop's thread once it sleeps in the wait, then optionally makes
// a pipe readable.
void signal_when_waiting(pthread_t loop_thread, pid_t loop_tid, const FdPair *wake)
{
    const std::string stat_path = "/proc/self/task/" + std::to_string(loop_tid) + "/stat";
    for (int i = 0; i < 2000; ++i) {
        FILE *stat = fopen(stat_path.c_str(), "r");
        char state = '?';
        if (stat) {
            if (fscanf(stat, "%*d (%*[^)]) %c", &state) != 1)
                state = '?';
            fclose(stat);
        }
        if (state == 'S')
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pthread_kill(loop_thread, SIGUSR1);
    if (wake) {
        while (signals_caught == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(write(wake->b.get(), "x", 1), 1);
    }
}

TEST_F(Mainloop, SignalHandlerThatQuitsEndsTheWait)
{
    ScopedSignal handler(SIGUSR1, quit_on_signal);
    signals_caught = 0;
    FdPair p = make_pipe();
    Watch w;
    ASSERT_EQ(mainloop_add_fd(p.a.get(), EPOLLIN, watch_event, &w, watch_destroy), 0);
    std::thread sender(signal_when_waiting, pthread_self(), gettid(), nullptr);
    EXPECT_EQ(mainloop_run(), 0);
    sender.join();
    EXPECT_EQ(signals_caught, 1);
    EXPECT_EQ(w.calls, 0);
    EXPECT_EQ(w.destroys, 1);
}

TEST_F(Mainloop, SignalHandlerThatDoesNotQuitLetsTheWaitRepeat)
{
    ScopedSignal handler(SIGUSR1, count_signal);
    signals_caught = 0;
    FdPair p = make_pipe();
    Watch w{.quit = true};
    ASSERT_EQ(mainloop_add_fd(p.a.get(), EPOLLIN, watch_event, &w, watch_destroy), 0);
    std::thread sender(signal_when_waiting, pthread_self(), gettid(), &p);
    EXPECT_EQ(mainloop_run(), 0);
    sender.join();
    EXPECT_EQ(signals_caught, 1);
    EXPECT_EQ(w.calls, 1); // the loop went on waiting until the pipe became readable
}

TEST_F(Mainloop, QuitFromASignalDuringDispatchEndsTheRunBeforeTheNextWait)
{
    // The pipe is drained, so a further wait would never end.
    ScopedSignal handler(SIGUSR1, quit_on_signal);
    signals_caught = 0;
    FdPair p = make_pipe();
    make_readable(p);
    static Watch w;
    w = Watch{};
    ASSERT_EQ(mainloop_add_fd(
                  p.a.get(), EPOLLIN,
                  [](int fd, uint32_t, void *user) {
                      ++static_cast<Watch *>(user)->calls;
                      char c;
                      EXPECT_EQ(read(fd, &c, 1), 1); // not readable any more
                      raise(SIGUSR1);
                  },
                  &w, watch_destroy),
              0);
    EXPECT_EQ(mainloop_run(), 0);
    EXPECT_EQ(w.calls, 1);
    EXPECT_EQ(signals_caught, 1);
}

} // namespace
