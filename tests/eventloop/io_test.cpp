// SPDX-License-Identifier: GPL-2.0-or-later
#include "eventloop/io.h"
#include "eventloop/mainloop.h"

#include "helpers.h"

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

// The watch's writes go through here (linked with --wrap=writev), so that a test can tell an
// interrupted write from one that never blocked.
extern "C" ssize_t __real_writev(int fd, const struct iovec *iov, int iovcnt);
std::vector<int> writev_errors; // errno of each call, 0 for success
extern "C" ssize_t __wrap_writev(int fd, const struct iovec *iov, int iovcnt)
{
    const ssize_t result = __real_writev(fd, iov, iovcnt);
    writev_errors.push_back(result < 0 ? errno : 0);
    return result;
}

namespace
{

// The mask of a read handler: readable, and the peer's half-close, which is a hang-up.
constexpr uint32_t read_events = EPOLLIN | EPOLLRDHUP;

// What happened to one io, in order: handler calls and destroy calls by name.
struct Log {
    std::vector<std::string> events;
    int read_calls = 0;
    int write_calls = 0;
    bool read_result = true;
    bool write_result = true;
    int quit_after_writes = -1; // quit the loop at that write call
    int quit_after_reads = -1;
    uint32_t last_mask = 0; // the kernel's mask when the quitting handler ran
    bool destroy_in_read = false;
    struct io *io = nullptr;
};

bool on_read(struct io *io, void *user_data)
{
    auto *log = static_cast<Log *>(user_data);
    ++log->read_calls;
    log->events.push_back("read");
    if (log->read_calls == log->quit_after_reads) {
        log->last_mask = registered_events(io_get_fd(io)).value_or(~0u);
        mainloop_quit();
    }
    if (log->destroy_in_read) {
        io_destroy(io);
        mainloop_quit();
    }
    return log->read_result;
}

bool on_write(struct io *io, void *user_data)
{
    auto *log = static_cast<Log *>(user_data);
    ++log->write_calls;
    log->events.push_back("write");
    if (log->write_calls == log->quit_after_writes) {
        log->last_mask = registered_events(io_get_fd(io)).value_or(~0u);
        mainloop_quit();
    }
    return log->write_result;
}

void read_destroyed(void *user_data)
{
    static_cast<Log *>(user_data)->events.push_back("read destroy");
}
void write_destroyed(void *user_data)
{
    static_cast<Log *>(user_data)->events.push_back("write destroy");
}
void other_destroyed(void *user_data)
{
    static_cast<Log *>(user_data)->events.push_back("other destroy");
}

class Io : public testing::Test
{
  protected:
    void SetUp() override
    {
        mainloop_init();
        pair_ = make_socketpair();
        io_ = io_new(fd());
        ASSERT_NE(io_, nullptr);
        log_.io = io_;
    }
    void TearDown() override
    {
        mainloop_quit();
        mainloop_run();
        io_destroy(io_);
    }
    int fd() const { return pair_.a.get(); }
    int peer() const { return pair_.b.get(); }
    void send_to_io() { ASSERT_EQ(write(peer(), "ping", 4), 4); }

    FdPair pair_;
    struct io *io_ = nullptr;
    Log log_;
};

TEST(IoNew, RefusesDescriptorsOutsideTheTable)
{
    mainloop_init();
    FdPair p = make_socketpair();
    Fd high(fcntl(p.a.get(), F_DUPFD_CLOEXEC, 128));
    ASSERT_GE(high.get(), 128);
    EXPECT_EQ(io_new(-1), nullptr);
    EXPECT_EQ(io_new(high.get()), nullptr);
    EXPECT_TRUE(fd_is_open(high.get()));
    struct io *first = io_new(p.a.get());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(io_new(p.a.get()), nullptr); // already watched
    io_destroy(first);
    EXPECT_EQ(registered_events(p.a.get()), std::nullopt);
    EXPECT_EQ(io_get_fd(nullptr), -1);
    EXPECT_EQ(io_send(nullptr, nullptr, 0), -ENOTCONN);
    EXPECT_FALSE(io_set_read_handler(nullptr, on_read, nullptr, nullptr));
    io_destroy(nullptr);
    mainloop_quit();
    mainloop_run();
}

TEST_F(Io, NewWatchHasAnEmptyMaskThatFollowsTheHandlers)
{
    EXPECT_EQ(io_get_fd(io_), fd());
    EXPECT_EQ(registered_events(fd()), 0u);
    EXPECT_TRUE(io_set_read_handler(io_, on_read, &log_, read_destroyed));
    EXPECT_EQ(registered_events(fd()), read_events);
    // Replacing calls the old destroy, even for the same handler and data; the mask stays.
    EXPECT_TRUE(io_set_read_handler(io_, on_read, &log_, other_destroyed));
    EXPECT_EQ(log_.events, (std::vector<std::string>{"read destroy"}));
    EXPECT_TRUE(io_set_write_handler(io_, on_write, &log_, write_destroyed));
    EXPECT_EQ(registered_events(fd()), read_events | EPOLLOUT);
    EXPECT_TRUE(io_set_read_handler(io_, nullptr, nullptr, nullptr));
    EXPECT_EQ(registered_events(fd()), EPOLLOUT);
    EXPECT_TRUE(io_set_write_handler(io_, nullptr, nullptr, nullptr));
    EXPECT_EQ(registered_events(fd()), 0u);
    EXPECT_EQ(log_.events,
              (std::vector<std::string>{"read destroy", "other destroy", "write destroy"}));
}

// Destroy callbacks that install a handler of their own kind again, as an owner that re-arms
// itself when its handler goes.
void reinstall_read(void *user_data)
{
    auto *log = static_cast<Log *>(user_data);
    log->events.push_back("first destroy");
    EXPECT_TRUE(io_set_read_handler(log->io, on_read, log, other_destroyed));
}
void reinstall_write(void *user_data)
{
    auto *log = static_cast<Log *>(user_data);
    log->events.push_back("first destroy");
    EXPECT_TRUE(io_set_write_handler(log->io, on_write, log, other_destroyed));
}

// The install that replaced the first handler replaces the one its destroy callback installed
// as well: that one's destroy callback runs too, and the outer install is what stays.
TEST(IoReplace, HandlerInstalledByTheReplacedOnesDestroyIsReplacedToo)
{
    using setter = bool (*)(struct io *, io_callback_func, void *, io_destroy_func);
    struct Case {
        const char *side;
        setter set;
        io_callback_func handler;
        io_destroy_func reinstall;
        io_destroy_func last_destroy;
        const char *last_name;
        uint32_t mask;
    };
    const Case cases[] = {
        {"read", io_set_read_handler, on_read, reinstall_read, read_destroyed, "read destroy",
         read_events},
        {"write", io_set_write_handler, on_write, reinstall_write, write_destroyed, "write destroy",
         EPOLLOUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.side);
        mainloop_init();
        FdPair p = make_socketpair();
        Log log;
        log.io = io_new(p.a.get());
        ASSERT_NE(log.io, nullptr);
        ASSERT_TRUE(c.set(log.io, c.handler, &log, c.reinstall));
        EXPECT_TRUE(c.set(log.io, c.handler, &log, c.last_destroy));
        EXPECT_EQ(log.events, (std::vector<std::string>{"first destroy", "other destroy"}));
        EXPECT_EQ(registered_events(p.a.get()), c.mask);
        io_destroy(log.io);
        EXPECT_EQ(log.events,
                  (std::vector<std::string>{"first destroy", "other destroy", c.last_name}));
        mainloop_quit();
        mainloop_run();
    }
}

TEST_F(Io, HandlerReturningFalseIsDroppedOnce)
{
    // The data is never read and the socket stays writable, so every batch reports both: a
    // dropped handler left installed, or its bit left in the mask, shows in the later batches.
    struct Case {
        bool drop_read;
        std::vector<std::string> events;
        uint32_t mask_after;
    };
    const Case cases[] = {
        {true, {"read", "read destroy", "write", "write", "write", "write destroy"}, EPOLLOUT},
        {false, {"read", "write", "write destroy", "read", "read", "read destroy"}, read_events},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.drop_read);
        mainloop_init();
        FdPair p = make_socketpair();
        struct io *io = io_new(p.a.get());
        ASSERT_NE(io, nullptr);
        Log log;
        log.read_result = !c.drop_read;
        log.write_result = c.drop_read;
        (c.drop_read ? log.quit_after_writes : log.quit_after_reads) = 3;
        ASSERT_TRUE(io_set_read_handler(io, on_read, &log, read_destroyed));
        ASSERT_TRUE(io_set_write_handler(io, on_write, &log, write_destroyed));
        ASSERT_EQ(write(p.b.get(), "x", 1), 1);
        mainloop_run();
        EXPECT_EQ(log.events, c.events);
        EXPECT_EQ(log.last_mask, c.mask_after);
        io_destroy(io);
    }
}

TEST_F(Io, HangUpDetachesWithoutCallingHandlers)
{
    ASSERT_TRUE(io_set_read_handler(io_, on_read, &log_, read_destroyed));
    ASSERT_TRUE(io_set_write_handler(io_, on_write, &log_, write_destroyed));
    send_to_io(); // readable and hung up in the same report
    pair_.b.reset();
    mainloop_run(); // ends by itself: the only watch left the loop
    EXPECT_EQ(log_.events, (std::vector<std::string>{"write destroy", "read destroy"}));
    EXPECT_EQ(io_get_fd(io_), -1);
    EXPECT_EQ(registered_events(fd()), std::nullopt);
    const iovec iov{const_cast<char *>("x"), 1};
    EXPECT_EQ(io_send(io_, &iov, 1), -ENOTCONN);
    EXPECT_FALSE(io_set_read_handler(io_, on_read, &log_, other_destroyed));
    EXPECT_FALSE(io_set_write_handler(io_, on_write, &log_, other_destroyed));
    io_destroy(io_);
    io_ = nullptr;
    EXPECT_EQ(log_.events, (std::vector<std::string>{"write destroy", "read destroy"}));
}

// After the peer's shutdown(SHUT_WR) the descriptor reads end-of-file at every wake-up; unless
// that counts as the hang-up it is, the loop wakes for it again and again.
TEST_F(Io, PeerShuttingDownItsWritingSideIsAHangUp)
{
    log_.quit_after_reads = 50; // ends a loop that keeps waking for the end of file
    ASSERT_TRUE(io_set_read_handler(io_, on_read, &log_, read_destroyed));
    ASSERT_EQ(shutdown(peer(), SHUT_WR), 0);
    mainloop_run(); // ends by itself: the only watch left the loop
    EXPECT_EQ(log_.read_calls, 0);
    EXPECT_EQ(log_.events, (std::vector<std::string>{"read destroy"}));
    EXPECT_EQ(io_get_fd(io_), -1);
}

TEST_F(Io, ReadHandlerDestroyingItsOwnIo)
{
    for (bool result : {true, false}) {
        SCOPED_TRACE(result);
        mainloop_init();
        FdPair p = make_socketpair();
        Log log;
        log.read_result = result;
        log.destroy_in_read = true;
        struct io *io = io_new(p.a.get());
        ASSERT_NE(io, nullptr);
        ASSERT_TRUE(io_set_read_handler(io, on_read, &log, read_destroyed));
        ASSERT_TRUE(io_set_write_handler(io, on_write, &log, write_destroyed));
        ASSERT_EQ(write(p.b.get(), "x", 1), 1); // readable and writable in one report
        mainloop_run();
        // No write call after the destroy; each destroy callback exactly once. The record
        // itself is freed when the dispatch ends (the sanitizer build checks the access).
        EXPECT_EQ(log.events, (std::vector<std::string>{"read", "write destroy", "read destroy"}));
    }
}

// An owner whose destroy callback releases the io, as an owner that frees itself from its
// last callback does: the io record must stay valid until the io code has returned.
struct SelfReleasingOwner {
    struct io *io = nullptr;
    std::vector<std::string> events;
};

void release_io_on_destroy(void *user_data)
{
    auto *owner = static_cast<SelfReleasingOwner *>(user_data);
    owner->events.push_back("destroy");
    io_destroy(owner->io);
    owner->io = nullptr;
}

void note_read_destroy(void *user_data)
{
    static_cast<SelfReleasingOwner *>(user_data)->events.push_back("read destroy");
}

TEST(IoOwner, DestroyCallbackThatDestroysTheIo)
{
    enum class When { teardown, replacement };
    for (When when : {When::teardown, When::replacement}) {
        SCOPED_TRACE(static_cast<int>(when));
        mainloop_init();
        FdPair p = make_socketpair();
        SelfReleasingOwner owner;
        owner.io = io_new(p.a.get());
        ASSERT_NE(owner.io, nullptr);
        // Handlers never run here (quit before the run, or no run at all).
        // The write side's destroy runs first in the cleanup, so the read side's comes after
        // the release.
        ASSERT_TRUE(io_set_read_handler(owner.io, on_read, &owner, note_read_destroy));
        ASSERT_TRUE(io_set_write_handler(owner.io, on_write, &owner, release_io_on_destroy));
        if (when == When::replacement) {
            // The replaced handler's destroy releases the io: the install must fail safely.
            EXPECT_FALSE(io_set_write_handler(owner.io, on_write, &owner, nullptr));
        } else {
            mainloop_quit();
            mainloop_run();
        }
        EXPECT_EQ(owner.events, (std::vector<std::string>{"destroy", "read destroy"}));
        EXPECT_EQ(owner.io, nullptr);
        EXPECT_EQ(registered_events(p.a.get()), std::nullopt);
        mainloop_quit();
        mainloop_run();
    }
}

TEST_F(Io, TeardownDetachesButKeepsTheRecord)
{
    ASSERT_TRUE(io_set_read_handler(io_, on_read, &log_, read_destroyed));
    mainloop_quit();
    mainloop_run();
    EXPECT_EQ(log_.events, (std::vector<std::string>{"read destroy"}));
    EXPECT_EQ(io_get_fd(io_), -1);
    EXPECT_FALSE(io_set_read_handler(io_, on_read, &log_, other_destroyed));
    // A new loop may hand the same descriptor to a new watch; the detached io must leave it be.
    mainloop_init();
    struct io *successor = io_new(fd());
    ASSERT_NE(successor, nullptr);
    io_destroy(io_);
    io_ = successor;
    EXPECT_EQ(registered_events(fd()), 0u);
    EXPECT_EQ(log_.events, (std::vector<std::string>{"read destroy"}));
}

TEST_F(Io, SendWritesAllBuffersOnce)
{
    char a[] = "mg";
    char b[] = "mt";
    const iovec iov[2] = {{a, 2}, {b, 2}};
    writev_errors.clear();
    EXPECT_EQ(io_send(io_, iov, 2), 4);
    char in[8] = {};
    EXPECT_EQ(read(peer(), in, sizeof in), 4);
    EXPECT_EQ(std::string(in), "mgmt");
    pair_.b.reset();
    EXPECT_EQ(io_send(io_, iov, 2), -EPIPE) << "needs SIGPIPE ignored";
    EXPECT_EQ(writev_errors, (std::vector<int>{0, EPIPE}));
}

std::atomic<int> interrupts{0};
void count_interrupt(int)
{
    ++interrupts;
}

TEST_F(Io, SendRepeatsAWriteInterruptedByASignal)
{
    // Fill the socket so that the next write blocks, interrupt it with a signal whose handler
    // was installed without SA_RESTART, then make room from another thread.
    const int small = 4096;
    ASSERT_EQ(setsockopt(fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    char chunk[512] = {};
    while (send(fd(), chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);

    ScopedSignal handler(SIGUSR2, count_interrupt);
    interrupts = 0;
    writev_errors.clear();
    const pthread_t sender = pthread_self();
    const pid_t sender_tid = gettid();
    std::thread helper([&] {
        const std::string stat_path = "/proc/self/task/" + std::to_string(sender_tid) + "/stat";
        auto blocked = [&] {
            char state = '?';
            if (FILE *stat = fopen(stat_path.c_str(), "r")) {
                if (fscanf(stat, "%*d (%*[^)]) %c", &state) != 1)
                    state = '?';
                fclose(stat);
            }
            return state == 'S';
        };
        while (!blocked())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pthread_kill(sender, SIGUSR2);
        while (interrupts == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Only drain once the repeated write sleeps again.
        while (!blocked())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        char sink[4096];
        ssize_t n;
        while ((n = recv(peer(), sink, sizeof sink, MSG_DONTWAIT)) > 0) {
        }
    });
    char message[100] = {};
    const iovec iov{message, sizeof message};
    const ssize_t sent = io_send(io_, &iov, 1);
    helper.join();
    EXPECT_EQ(sent, static_cast<ssize_t>(sizeof message));
    EXPECT_EQ(interrupts, 1);
    EXPECT_EQ(writev_errors, (std::vector<int>{EINTR, 0}));
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
