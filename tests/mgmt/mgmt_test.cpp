// SPDX-License-Identifier: GPL-2.0-or-later
// The management client against a test playing the kernel on the other end of a socketpair.
#include "mgmt/mgmt.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "eventloop/mainloop.h"
#include "fake_kernel.h"
#include "mgmt/mgmt_record.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The client's reads go through here (linked with --wrap=read): those of the descriptor under
// test are counted, and a test can replace the next one's result (and errno) with its own.
struct ReadTap {
    int fd = -1;
    int reads = 0;
    bool replace_next = false;
    ssize_t result = 0;
    int error = 0;
};
ReadTap read_tap;

extern "C" ssize_t __real_read(int fd, void *buf, size_t count);
extern "C" ssize_t __wrap_read(int fd, void *buf, size_t count)
{
    if (fd != read_tap.fd)
        return __real_read(fd, buf, count);
    ++read_tap.reads;
    if (!read_tap.replace_next)
        return __real_read(fd, buf, count);
    read_tap.replace_next = false;
    errno = read_tap.error;
    return read_tap.result;
}

// The control channel that mgmt_new_default opens (linked with --wrap=socket and --wrap=bind):
// one end of a socketpair plays the Bluetooth socket, the call arguments are kept, and a test
// decides whether each call succeeds.
struct ControlChannel {
    bool refuse_socket = false;
    bool refuse_bind = false;
    int type = 0;
    int protocol = -1;
    int fd = -1; // handed out as the socket
    int peer = -1;
    sockaddr_hci address{};
    socklen_t address_length = 0;
};
ControlChannel channel;

extern "C" int __real_socket(int domain, int type, int protocol);
extern "C" int __wrap_socket(int domain, int type, int protocol)
{
    if (domain != PF_BLUETOOTH)
        return __real_socket(domain, type, protocol);
    channel.type = type;
    channel.protocol = protocol;
    if (channel.refuse_socket) {
        errno = EPERM;
        return -1;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) < 0)
        return -1;
    channel.fd = fds[0];
    channel.peer = fds[1];
    return channel.fd;
}

extern "C" int __real_bind(int fd, const sockaddr *address, socklen_t length);
extern "C" int __wrap_bind(int fd, const sockaddr *address, socklen_t length)
{
    if (fd < 0 || fd != channel.fd)
        return __real_bind(fd, address, length);
    std::memcpy(&channel.address, address, std::min<size_t>(length, sizeof channel.address));
    channel.address_length = length;
    if (channel.refuse_bind) {
        errno = EADDRINUSE;
        return -1;
    }
    return 0;
}

bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

namespace
{

std::vector<std::string> trace;

std::string name_of(void *user_data)
{
    return user_data ? static_cast<const char *>(user_data) : "?";
}

void on_complete(uint8_t status, uint16_t length, const void *param, void *user_data)
{
    char head[64];
    std::snprintf(head, sizeof head, "complete %s 0x%02x len=%u ", name_of(user_data).c_str(),
                  status, length);
    std::string line = head;
    if (param == nullptr)
        line += "null";
    else
        line += "[" + hex({static_cast<const uint8_t *>(param), length}) + "]";
    trace.push_back(line);
}

void on_destroy(void *user_data)
{
    trace.push_back("destroy " + name_of(user_data));
}

void on_event(uint16_t index, uint16_t length, const void *param, void *user_data)
{
    char head[64];
    std::snprintf(head, sizeof head, "event %s idx=%u ", name_of(user_data).c_str(), index);
    trace.push_back(head + hex({static_cast<const uint8_t *>(param), length}));
}

void quit_on_event(uint16_t, uint16_t, const void *, void *)
{
    mainloop_quit();
}

void quit_on_complete(uint8_t status, uint16_t length, const void *param, void *user_data)
{
    on_complete(status, length, param, user_data);
    mainloop_quit();
}

// Event codes the tests use for their own signalling; the client treats them like any event.
constexpr uint16_t EV_TEST = 0x0010;
constexpr uint16_t EV_QUIT = 0x007F;

class MgmtTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        trace.clear();
        mainloop_init();
        open_client();
    }

    // A new client on a new socketpair, for a test that has released the previous one.
    void open_client()
    {
        if (client_fd >= 0)
            close(client_fd);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        client_fd = fds[0];
        read_tap = ReadTap{.fd = client_fd};
        client = mgmt_new(client_fd);
        ASSERT_NE(client, nullptr);
        kernel.attach(fds[1]);
    }

    void TearDown() override
    {
        // A loop that never ran still holds the watches; a quit run only tears them down.
        mainloop_quit();
        mainloop_run();
        mgmt_unref(client);
        if (client_fd >= 0)
            close(client_fd);
    }

    void run()
    {
        mainloop_run();
        EXPECT_FALSE(kernel.timed_out()) << "the run did not end by itself";
    }

    unsigned int send(uint16_t opcode, std::vector<uint8_t> params, const char *name,
                      mgmt_request_func callback = on_complete)
    {
        return mgmt_send(client, opcode, 0, static_cast<uint16_t>(params.size()),
                         params.empty() ? nullptr : params.data(), callback,
                         const_cast<char *>(name), on_destroy);
    }

    int client_fd = -1;
    struct mgmt *client = nullptr;
    FakeKernel kernel;
};

// The loop's table holds descriptors 0 to 127, and a loop whose run has ended watches nothing
// until it is initialised again; a client needs a watch, and a refusal leaves the descriptor open.
TEST(MgmtNew, RefusesADescriptorTheLoopCannotWatch)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    const int high = fcntl(fds[0], F_DUPFD_CLOEXEC, 128);
    ASSERT_GE(high, 128);
    mainloop_init();
    EXPECT_EQ(mgmt_new(high), nullptr);
    EXPECT_TRUE(is_open(high));
    mainloop_quit();
    mainloop_run();
    EXPECT_EQ(mgmt_new(fds[0]), nullptr);
    EXPECT_TRUE(is_open(fds[0]));
    // Nothing of the refused attempts stays behind: an initialised loop takes the descriptor.
    mainloop_init();
    struct mgmt *client = mgmt_new(fds[0]);
    EXPECT_NE(client, nullptr);
    mgmt_unref(client);
    EXPECT_TRUE(is_open(fds[0]));
    mainloop_quit();
    mainloop_run();
    for (int fd : {fds[0], fds[1], high})
        close(fd);
}

TEST(MgmtNewDefault, OpensTheControlChannelAndClosesTheSocketOnEveryFailure)
{
    struct Case {
        const char *what;
        bool refuse_socket;
        bool refuse_bind;
        bool loop_ready;
        bool opened;
    };
    const Case cases[] = {
        {"opened", false, false, true, true},
        {"socket refused", true, false, true, false},
        {"bind refused", false, true, true, false},
        {"no loop to watch it", false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        channel = ControlChannel{.refuse_socket = c.refuse_socket, .refuse_bind = c.refuse_bind};
        mainloop_init();
        if (!c.loop_ready) {
            mainloop_quit();
            mainloop_run();
        }
        struct mgmt *client = mgmt_new_default();
        EXPECT_EQ(client != nullptr, c.opened);
        EXPECT_EQ(channel.type, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK);
        EXPECT_EQ(channel.protocol, BTPROTO_HCI);
        if (!c.refuse_socket) {
            EXPECT_EQ(channel.address_length, 6u);
            EXPECT_EQ(channel.address.hci_family, AF_BLUETOOTH);
            EXPECT_EQ(channel.address.hci_dev, HCI_DEV_NONE);
            EXPECT_EQ(channel.address.hci_channel, HCI_CHANNEL_CONTROL);
            // Kept only by a client, which closes it when it is released.
            EXPECT_EQ(is_open(channel.fd), c.opened);
            mgmt_unref(client);
            EXPECT_FALSE(is_open(channel.fd));
            close(channel.peer);
        }
        mainloop_quit();
        mainloop_run();
    }
}

TEST_F(MgmtTest, IdsStartAtOneAreSharedByQueuesAndWrapPastZero)
{
    EXPECT_EQ(mgmt_send(client, 0x0004, 0, 0, nullptr, nullptr, nullptr, nullptr), 1u);
    EXPECT_EQ(mgmt_reply(client, 0x001E, 0, 0, nullptr, nullptr, nullptr, nullptr), 2u);
    EXPECT_EQ(mgmt_register(client, EV_TEST, 0, nullptr, nullptr, nullptr), 1u);

    client->next_request_id = UINT32_MAX;
    EXPECT_EQ(mgmt_send(client, 0x0004, 0, 0, nullptr, nullptr, nullptr, nullptr), UINT32_MAX);
    EXPECT_EQ(mgmt_send(client, 0x0004, 0, 0, nullptr, nullptr, nullptr, nullptr), 1u);
    client->next_subscription_id = UINT32_MAX;
    EXPECT_EQ(mgmt_register(client, EV_TEST, 0, nullptr, nullptr, nullptr), UINT32_MAX);
    EXPECT_EQ(mgmt_register(client, EV_TEST, 0, nullptr, nullptr, nullptr), 1u);
}

TEST_F(MgmtTest, RefusedRequestsReturnZeroAndRunNoCallback)
{
    static std::vector<uint8_t> big(65535);
    struct Case {
        uint16_t opcode;
        uint16_t length;
        const void *param;
    };
    const Case cases[] = {
        {0x0000, 0, nullptr},        // opcode 0
        {0x0004, 3, nullptr},        // parameters promised but missing
        {0x0004, 65530, big.data()}, // 6 + 65530 does not fit the 16-bit packet length
        {0x0004, 65535, big.data()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(
            mgmt_send(client, c.opcode, 0, c.length, c.param, on_complete, nullptr, on_destroy),
            0u);
        EXPECT_EQ(
            mgmt_reply(client, c.opcode, 0, c.length, c.param, on_complete, nullptr, on_destroy),
            0u);
        EXPECT_EQ(mgmt_send_immediate(client, c.opcode, 0, c.length, c.param, on_complete, nullptr,
                                      on_destroy),
                  0u);
    }
    EXPECT_EQ(mgmt_register(client, 0, 0, on_event, nullptr, on_destroy), 0u);
    EXPECT_THAT(trace, IsEmpty());
    // The largest parameters that still fit are accepted.
    EXPECT_NE(mgmt_send(client, 0x0004, 0, 65529, big.data(), nullptr, nullptr, nullptr), 0u);

    EXPECT_EQ(mgmt_new(-1), nullptr);
    EXPECT_FALSE(mgmt_cancel(client, 0));
    EXPECT_FALSE(mgmt_unregister(client, 0));
    EXPECT_EQ(mgmt_ref(nullptr), nullptr);
    mgmt_unref(nullptr);
    EXPECT_FALSE(mgmt_set_debug(nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(mgmt_set_close_on_unref(nullptr, true));
    EXPECT_EQ(mgmt_send(nullptr, 0x0004, 0, 0, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(mgmt_reply(nullptr, 0x0004, 0, 0, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(mgmt_send_immediate(nullptr, 0x0004, 0, 0, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_FALSE(mgmt_cancel(nullptr, 1));
    EXPECT_FALSE(mgmt_cancel_index(nullptr, 0));
    EXPECT_FALSE(mgmt_cancel_all(nullptr));
    EXPECT_EQ(mgmt_register(nullptr, EV_TEST, 0, nullptr, nullptr, nullptr), 0u);
    EXPECT_FALSE(mgmt_unregister(nullptr, 1));
    EXPECT_FALSE(mgmt_unregister_index(nullptr, 0));
    EXPECT_FALSE(mgmt_unregister_all(nullptr));
}

// Commands queued in a row go out one at a time, each only after the previous one's answer;
// the kernel waits a while before each answer so that an early write would show.
TEST_F(MgmtTest, QueuedCommandsAreWrittenOneAtATimeInOrder)
{
    size_t answered = 0;
    kernel.on_packet([&](FakeKernel &k, const Packet &p) {
        EXPECT_EQ(answered, k.received.size() - 1) << "a command was written before an answer";
        k.later(25, [&k, &answered, p] {
            ++answered;
            k.complete(p.code, p.index, 0x00);
        });
    });
    send(0x0005, {0x00}, "power-off");
    send(0x000D, {0x01}, "le");
    send(0x0018, {0x02}, "io-cap");
    send(0x0004, {}, "info", quit_on_complete);
    run();

    EXPECT_THAT(kernel.received, ElementsAre(Packet{0x0005, 0, {0x00}}, Packet{0x000D, 0, {0x01}},
                                             Packet{0x0018, 0, {0x02}}, Packet{0x0004, 0, {}}));
    EXPECT_THAT(trace, ElementsAre("complete power-off 0x00 len=0 []", "destroy power-off",
                                   "complete le 0x00 len=0 []", "destroy le",
                                   "complete io-cap 0x00 len=0 []", "destroy io-cap",
                                   "complete info 0x00 len=0 []", "destroy info"));
}

// A reply passes the command that awaits its answer, and then waits for its own answer too.
TEST_F(MgmtTest, ReplyOvertakesPendingCommandAndHoldsBackTheNext)
{
    size_t answered = 0;
    kernel.on_packet([&](FakeKernel &k, const Packet &p) {
        if (p.code == 0x0019) {
            mgmt_reply(client, 0x001E, 0, 2, "\x01\x02", on_complete, const_cast<char *>("reply"),
                       nullptr);
            send(0x0004, {}, "next", quit_on_complete);
        } else if (p.code == 0x001E) {
            EXPECT_EQ(answered, 0u) << "the reply should have passed the pending command";
            k.later(20, [&] {
                ++answered;
                k.complete(0x0019, 0, 0x00);
            });
            k.later(40, [&] {
                ++answered;
                k.complete(0x001E, 0, 0x00);
            });
        } else {
            EXPECT_EQ(answered, 2u) << "the next command went out before both answers";
            k.complete(p.code, p.index, 0x00);
        }
    });
    send(0x0019, {0xAA}, "pair");
    run();

    ASSERT_EQ(kernel.received.size(), 3u);
    EXPECT_EQ(kernel.received[1], (Packet{0x001E, 0, {0x01, 0x02}}));
    EXPECT_THAT(trace, ElementsAre("complete pair 0x00 len=0 []", "destroy pair",
                                   "complete reply 0x00 len=0 []", "complete next 0x00 len=0 []",
                                   "destroy next"));
}

// Replies queued while a command awaits its answer are all written, one after the other, without
// waiting for any answer: the writer keeps going while replies are left.
TEST_F(MgmtTest, RepliesQueuedWhileACommandIsPendingAllGoOut)
{
    kernel.on_packet([&](FakeKernel &k, const Packet &p) {
        if (p.code == 0x0019) {
            mgmt_reply(client, 0x001E, 0, 1, "\x01", on_complete, const_cast<char *>("R1"),
                       nullptr);
            mgmt_reply(client, 0x001F, 0, 1, "\x02", on_complete, const_cast<char *>("R2"),
                       nullptr);
        }
        if (k.received.size() < 3)
            return;
        // Everything is out before any answer: answer all three now.
        k.complete(0x001E, 0, 0x00);
        k.complete(0x001F, 0, 0x00);
        k.complete(0x0019, 0, 0x00);
    });
    send(0x0019, {0xAA}, "pair", quit_on_complete);
    kernel.later(200, [] { mainloop_quit(); }); // a reply held back would never go out
    run();
    EXPECT_THAT(kernel.received, ElementsAre(Packet{0x0019, 0, {0xAA}}, Packet{0x001E, 0, {0x01}},
                                             Packet{0x001F, 0, {0x02}}));
    EXPECT_THAT(trace, ElementsAre("complete R1 0x00 len=0 []", "complete R2 0x00 len=0 []",
                                   "complete pair 0x00 len=0 []", "destroy pair"));
}

// How each shape of answer reaches the pending command's callback.
struct AnswerCase {
    const char *what;
    std::vector<uint8_t> packet;
    const char *expected;
};

class MgmtAnswerTest : public MgmtTest, public ::testing::WithParamInterface<AnswerCase>
{
};

TEST_P(MgmtAnswerTest, ReachesTheCallback)
{
    kernel.on_packet([](FakeKernel &k, const Packet &p) {
        if (p.code == 0x0004)
            k.send_raw(GetParam().packet);
        else
            k.complete(p.code, p.index, 0x00);
    });
    send(0x0004, {}, "A");
    // The second command shows that the first one is gone once it has been answered.
    send(0x0005, {0x01}, "B", quit_on_complete);
    run();
    EXPECT_THAT(trace, ElementsAre(GetParam().expected, "destroy A", "complete B 0x00 len=0 []",
                                   "destroy B"));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, MgmtAnswerTest,
    ::testing::Values(
        AnswerCase{"complete with return parameters",
                   frame(0x0001, 0, std::vector<uint8_t>{0x04, 0x00, 0x00, 0x0A, 0x0B}),
                   "complete A 0x00 len=2 [0a0b]"},
        AnswerCase{"complete without return parameters",
                   frame(0x0001, 0, std::vector<uint8_t>{0x04, 0x00, 0x00}),
                   "complete A 0x00 len=0 []"},
        AnswerCase{"bytes past the declared length are not handed on",
                   {0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x04, 0x00, 0x07, 0x0A, 0xEE, 0xEE},
                   "complete A 0x07 len=1 [0a]"},
        AnswerCase{"status answer", frame(0x0002, 0, std::vector<uint8_t>{0x04, 0x00, 0x0D}),
                   "complete A 0x0d len=0 null"}),
    [](const ::testing::TestParamInfo<AnswerCase> &shape) {
        std::string name = shape.param.what;
        for (char &c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST_F(MgmtTest, AnswersMatchingNoPendingCommandChangeNothing)
{
    bool real_answer_sent = false;
    kernel.on_packet([&](FakeKernel &k, const Packet &p) {
        if (p.code == 0x0004) {
            k.complete(0x0005, 0, 0x00); // other opcode
            k.complete(0x0004, 1, 0x00); // other index
            k.status(0x0018, 0, 0x01);
            k.later(30, [&] {
                real_answer_sent = true;
                k.complete(0x0004, 0, 0x00);
            });
        } else {
            EXPECT_TRUE(real_answer_sent) << "a stray answer released the pending command";
            k.complete(p.code, p.index, 0x00);
        }
    });
    send(0x0004, {}, "A");
    send(0x0005, {0x01}, "B", quit_on_complete);
    run();
    EXPECT_THAT(trace, ElementsAre("complete A 0x00 len=0 []", "destroy A",
                                   "complete B 0x00 len=0 []", "destroy B"));
}

TEST_F(MgmtTest, EventsReachSubscriptionsByCodeAndIndex)
{
    auto sub = [&](uint16_t event, uint16_t index, const char *name) {
        return mgmt_register(client, event, index, on_event, const_cast<char *>(name), nullptr);
    };
    sub(EV_TEST, 0, "S-idx0");
    sub(EV_TEST, MGMT_INDEX_NONE, "S-any");
    sub(EV_TEST, 1, "S-idx1");
    sub(MGMT_EV_CMD_COMPLETE, MGMT_INDEX_NONE, "S-complete");
    sub(MGMT_EV_CMD_STATUS, MGMT_INDEX_NONE, "S-status");
    sub(0x0011, 0, "S-other");
    mgmt_register(client, EV_TEST, 0, nullptr, nullptr, nullptr); // no callback: skipped
    mgmt_register(client, EV_QUIT, MGMT_INDEX_NONE, quit_on_event, nullptr, nullptr);

    kernel.send_event(EV_TEST, 0, std::vector<uint8_t>{0xAA, 0xBB, 0xCC});
    kernel.complete(0x0004, 0, 0x00);
    kernel.status(0x0004, 0, 0x00);
    kernel.send_event(EV_TEST, 1, {});
    kernel.send_event(EV_QUIT, 0, {});
    run();
    EXPECT_THAT(trace, ElementsAre("event S-idx0 idx=0 aabbcc", "event S-any idx=0 aabbcc",
                                   "event S-any idx=1 ", "event S-idx1 idx=1 "));
}

// Nothing short, truncated or without opcode and status may reach a callback, and reading
// goes on after each of them.
TEST_F(MgmtTest, ShortAndTruncatedPacketsAreIgnored)
{
    mgmt_register(client, EV_TEST, MGMT_INDEX_NONE, on_event, const_cast<char *>("S"), nullptr);
    kernel.on_packet([](FakeKernel &k, const Packet &) {
        k.send_raw(std::vector<uint8_t>{0x10, 0x00, 0x00, 0x00, 0x00});             // 5 bytes
        k.send_raw(std::vector<uint8_t>{0x10, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01}); // 1 of 4
        std::vector<uint8_t> long_event = frame(EV_TEST, 0, std::vector<uint8_t>(594, 0x55));
        k.send_raw(long_event); // 600 bytes: truncated to 512, declares more than arrived
        // Answers too short to hold opcode and status, for the pending command's opcode.
        for (uint16_t code : {MGMT_EV_CMD_COMPLETE, MGMT_EV_CMD_STATUS}) {
            k.send_event(code, 0, {});
            k.send_event(code, 0, std::vector<uint8_t>{0x04});
            k.send_event(code, 0, std::vector<uint8_t>{0x04, 0x00});
        }
        k.later(10, [&k] { k.complete(0x0004, 0, 0x00); });
    });
    send(0x0004, {}, "A", quit_on_complete);
    run();
    EXPECT_THAT(trace, ElementsAre("complete A 0x00 len=0 []", "destroy A"));
}

TEST_F(MgmtTest, ReleaseRunsOnlyDestroyCallbacksInOrder)
{
    for (bool close_on_unref : {false, true}) {
        SCOPED_TRACE(close_on_unref);
        trace.clear();
        if (client == nullptr)
            open_client();
        auto named = [](const char *name) { return const_cast<char *>(name); };
        mgmt_register(client, EV_TEST, 0, on_event, named("S1"), on_destroy);
        mgmt_register(client, EV_TEST, 0, on_event, named("S2"), on_destroy);
        mgmt_send(client, 0x0004, 0, 0, nullptr, on_complete, named("Q1"), on_destroy);
        mgmt_send(client, 0x0005, 0, 0, nullptr, on_complete, named("Q2"), on_destroy);
        ASSERT_NE(mgmt_send_immediate(client, 0x0006, 0, 0, nullptr, on_complete, named("P1"),
                                      on_destroy),
                  0u);
        ASSERT_NE(mgmt_send_immediate(client, 0x0007, 0, 0, nullptr, on_complete, named("P2"),
                                      on_destroy),
                  0u);
        mgmt_reply(client, 0x001E, 0, 0, nullptr, on_complete, named("R1"), on_destroy);
        mgmt_reply(client, 0x001F, 0, 0, nullptr, on_complete, named("R2"), on_destroy);
        mgmt_set_close_on_unref(client, close_on_unref);

        mgmt_unref(client);
        client = nullptr;
        EXPECT_THAT(trace, ElementsAre("destroy S1", "destroy S2", "destroy P1", "destroy P2",
                                       "destroy R1", "destroy R2", "destroy Q1", "destroy Q2"));
        EXPECT_EQ(fcntl(client_fd, F_GETFD) != -1, !close_on_unref);
        if (close_on_unref)
            client_fd = -1;
    }
}

struct mgmt *released_from_callback;

void release_on_event(uint16_t index, uint16_t length, const void *param, void *user_data)
{
    on_event(index, length, param, user_data);
    mgmt_unref(released_from_callback);
}

void quit_after_event(uint16_t index, uint16_t length, const void *param, void *user_data)
{
    on_event(index, length, param, user_data);
    mainloop_quit();
}

void debug_destroyed(void *)
{
    trace.push_back("client destroyed");
}

TEST_F(MgmtTest, LastReleaseInsideAnEventCallbackEndsTheClientAfterThePacket)
{
    released_from_callback = client;
    client = nullptr; // the callback takes the fixture's reference
    mgmt_set_debug(released_from_callback, nullptr, nullptr, debug_destroyed);
    mgmt_register(released_from_callback, EV_TEST, 0, release_on_event, const_cast<char *>("S1"),
                  on_destroy);
    mgmt_register(released_from_callback, EV_TEST, 0, quit_after_event, const_cast<char *>("S2"),
                  on_destroy);
    kernel.send_event(EV_TEST, 0, std::vector<uint8_t>{0x01});
    run();
    EXPECT_THAT(trace, ElementsAre("event S1 idx=0 01", "event S2 idx=0 01", "destroy S1",
                                   "destroy S2", "client destroyed"));
}

void release_on_destroy(void *user_data)
{
    on_destroy(user_data);
    mgmt_unref(released_from_callback);
}

// The last reference may belong to a request's user data: its destroy callback, run by a cancel,
// releases the client while the cancel is still at work on it.
TEST_F(MgmtTest, CancelWhoseDestroyCallbackReleasesTheClient)
{
    struct Case {
        const char *what;
        bool written; // awaiting its answer in pending_list rather than queued
        bool (*cancel)(struct mgmt *, unsigned int id);
    };
    const Case cases[] = {
        {"by id", false, [](struct mgmt *m, unsigned int id) { return mgmt_cancel(m, id); }},
        {"by index", false, [](struct mgmt *m, unsigned int) { return mgmt_cancel_index(m, 0); }},
        {"all", true, [](struct mgmt *m, unsigned int) { return mgmt_cancel_all(m); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        trace.clear();
        if (client == nullptr)
            open_client();
        released_from_callback = client;
        client = nullptr; // the request's destroy callback takes the fixture's reference
        mgmt_set_debug(released_from_callback, nullptr, nullptr, debug_destroyed);
        const auto queue = c.written ? mgmt_send_immediate : mgmt_send;
        const unsigned int id = queue(released_from_callback, 0x0004, 0, 0, nullptr, on_complete,
                                      const_cast<char *>("A"), release_on_destroy);
        ASSERT_NE(id, 0u);
        EXPECT_TRUE(c.cancel(released_from_callback, id));
        EXPECT_THAT(trace, ElementsAre("destroy A", "client destroyed"));
    }
}

void release_and_quit_on_complete(uint8_t status, uint16_t length, const void *param,
                                  void *user_data)
{
    on_complete(status, length, param, user_data);
    mgmt_unref(released_from_callback);
    mainloop_quit();
}

// The answer's completion callback drops the last reference: the client ends once the packet has
// been handled, its queued command with it (destroyed, never written).
TEST_F(MgmtTest, LastReleaseInsideACompletionCallbackEndsTheClientAfterThePacket)
{
    released_from_callback = client;
    client = nullptr; // the callback takes the fixture's reference
    mgmt_set_debug(released_from_callback, nullptr, nullptr, debug_destroyed);
    kernel.on_packet([](FakeKernel &k, const Packet &p) { k.complete(p.code, p.index, 0x00); });
    mgmt_send(released_from_callback, 0x0004, 0, 0, nullptr, release_and_quit_on_complete,
              const_cast<char *>("A"), on_destroy);
    mgmt_send(released_from_callback, 0x0005, 0, 0, nullptr, on_complete, const_cast<char *>("B"),
              on_destroy);
    run();
    EXPECT_THAT(kernel.received, ElementsAre(Packet{0x0004, 0, {}}));
    EXPECT_THAT(trace, ElementsAre("complete A 0x00 len=0 []", "destroy A", "destroy B",
                                   "client destroyed"));
}

// After a failed write the status callback may drop the last reference, also for a packet
// written at once; nothing of the client is touched afterwards (the sanitizer build checks).
TEST_F(MgmtTest, LastReleaseInsideTheStatusCallbackOfAFailedWrite)
{
    static std::vector<uint8_t> big(65529, 0x42);
    for (bool immediate : {false, true}) {
        SCOPED_TRACE(immediate ? "written at once" : "queued");
        trace.clear();
        if (client == nullptr) {
            mainloop_init();
            open_client();
        }
        int size = 4096;
        ASSERT_EQ(setsockopt(client_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
        released_from_callback = client;
        client = nullptr;
        mgmt_set_debug(released_from_callback, nullptr, nullptr, debug_destroyed);
        mgmt_send(released_from_callback, 0x0005, 0, 0, nullptr, on_complete,
                  const_cast<char *>("later"), on_destroy);
        const auto queue = immediate ? mgmt_send_immediate : mgmt_reply;
        const unsigned int id =
            queue(released_from_callback, 0x0004, 0, 65529, big.data(),
                  release_and_quit_on_complete, const_cast<char *>("big"), on_destroy);
        EXPECT_EQ(id != 0, !immediate);
        if (!immediate)
            run();
        EXPECT_THAT(kernel.received, IsEmpty());
        EXPECT_THAT(trace, ElementsAre("complete big 0x03 len=0 null", "destroy later",
                                       "client destroyed", "destroy big"));
    }
}

// A packet the socket refuses (larger than its send buffer) is completed with Failed, and the
// next queued command still goes out.
TEST_F(MgmtTest, FailedWriteCompletesWithFailedAndTheNextCommandFollows)
{
    int size = 4096;
    ASSERT_EQ(setsockopt(client_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    std::vector<std::string> lines;
    mgmt_set_debug(
        client,
        [](const char *line, void *data) {
            static_cast<std::vector<std::string> *>(data)->push_back(line);
        },
        &lines, nullptr);
    static std::vector<uint8_t> big(65529, 0x42);

    EXPECT_EQ(mgmt_send_immediate(client, 0x0004, 0, 65529, big.data(), on_complete,
                                  const_cast<char *>("now"), on_destroy),
              0u);
    EXPECT_THAT(trace, ElementsAre("complete now 0x03 len=0 null", "destroy now"));
    trace.clear();

    kernel.on_packet([](FakeKernel &k, const Packet &p) { k.complete(p.code, p.index, 0x00); });
    mgmt_send(client, 0x0004, 0, 65529, big.data(), on_complete, const_cast<char *>("big"),
              on_destroy);
    send(0x0005, {0x01}, "small", quit_on_complete);
    run();
    EXPECT_THAT(kernel.received, ElementsAre(Packet{0x0005, 0, {0x01}}));
    EXPECT_THAT(trace, ElementsAre("complete big 0x03 len=0 null", "destroy big",
                                   "complete small 0x00 len=0 []", "destroy small"));
    EXPECT_THAT(lines, ::testing::Contains("write failed: Message too long"));
}

TEST_F(MgmtTest, DebugLinesTraceWritesAnswersAndEvents)
{
    std::vector<std::string> lines;
    mgmt_set_debug(
        client,
        [](const char *line, void *data) {
            static_cast<std::vector<std::string> *>(data)->push_back(line);
        },
        &lines, nullptr);
    kernel.on_packet([](FakeKernel &k, const Packet &p) {
        if (p.code == 0x0004) {
            k.send_event(EV_TEST, 0, {});
            k.complete(0x0004, 0, 0x00);
        } else {
            k.status(p.code, 0, 0x0C);
        }
    });
    send(0x0004, {}, "A");
    send(0x0019, {0x01}, "B", quit_on_complete);
    run();

    std::vector<std::string> texts;
    for (const std::string &line : lines) {
        if (line[0] == '<' || line[0] == '>')
            texts.push_back(line.substr(0, 1) + line.substr(1, line.find("  ") - 1));
        else
            texts.push_back(line);
    }
    EXPECT_THAT(texts,
                ElementsAre("[0x0000] command 0x0004", "< 04 00 00 00 00 00", "> 10 00 00 00 00 00",
                            "[0x0000] event 0x0010", "> 01 00 00 00 03 00 04 00 00",
                            "[0x0000] command 0x0004 complete: 0x00", "[0x0000] command 0x0019",
                            "< 19 00 00 00 01 00 01", "> 02 00 00 00 03 00 19 00 0c",
                            "[0x0000] command 0x19 status: 0x0c"));
}

TEST_F(MgmtTest, CancellingThePendingCommandLetsTheNextOneGoAtOnce)
{
    unsigned int first = 0;
    kernel.on_packet([&](FakeKernel &k, const Packet &p) {
        if (p.code == 0x0004) {
            EXPECT_TRUE(mgmt_cancel(client, first));
            EXPECT_FALSE(mgmt_cancel(client, first));
        } else {
            k.complete(0x0004, 0, 0x00); // the cancelled command's answer matches nothing now
            k.complete(p.code, p.index, 0x00);
        }
    });
    first = send(0x0004, {}, "A");
    send(0x0005, {0x01}, "B", quit_on_complete);
    run();
    EXPECT_THAT(trace, ElementsAre("destroy A", "complete B 0x00 len=0 []", "destroy B"));
}

TEST_F(MgmtTest, CancelAndUnregisterByIndex)
{
    auto named = [](const char *name) { return const_cast<char *>(name); };
    mgmt_send(client, 0x0004, 0, 0, nullptr, on_complete, named("Q0"), on_destroy);
    mgmt_send(client, 0x0004, 1, 0, nullptr, on_complete, named("Q1"), on_destroy);
    mgmt_reply(client, 0x001E, 1, 0, nullptr, on_complete, named("R1"), on_destroy);
    EXPECT_TRUE(mgmt_cancel_index(client, 1));
    EXPECT_THAT(trace, ElementsAre("destroy Q1", "destroy R1"));

    trace.clear();
    const unsigned int s0 = mgmt_register(client, EV_TEST, 0, on_event, named("S0"), on_destroy);
    mgmt_register(client, EV_TEST, MGMT_INDEX_NONE, on_event, named("Sany"), on_destroy);
    mgmt_register(client, EV_TEST, 1, on_event, named("S1"), on_destroy);
    EXPECT_TRUE(mgmt_unregister_index(client, MGMT_INDEX_NONE));
    EXPECT_TRUE(mgmt_unregister(client, s0));
    EXPECT_FALSE(mgmt_unregister(client, s0));
    EXPECT_THAT(trace, ElementsAre("destroy Sany", "destroy S0"));
    trace.clear();
    EXPECT_TRUE(mgmt_unregister_all(client));
    EXPECT_TRUE(mgmt_cancel_all(client));
    EXPECT_THAT(trace, ElementsAre("destroy S1", "destroy Q0"));
}

// A read that fails, or that reports the end of the stream, ends the client's reading for good:
// the packet still waiting in the socket is never read, and the loop no longer wakes the client.
TEST_F(MgmtTest, FailedReadOrEndOfStreamEndsReading)
{
    struct Case {
        const char *what;
        ssize_t result;
        int error;
    };
    const Case cases[] = {{"read error", -1, EIO}, {"end of stream", 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        trace.clear();
        if (client == nullptr)
            open_client();
        mgmt_register(client, EV_TEST, MGMT_INDEX_NONE, on_event, const_cast<char *>("S"), nullptr);
        read_tap.replace_next = true;
        read_tap.result = c.result;
        read_tap.error = c.error;
        kernel.send_event(EV_TEST, 0, std::vector<uint8_t>{0x01});
        kernel.later(30, [] { mainloop_quit(); });
        run();
        EXPECT_EQ(read_tap.reads, 1);
        EXPECT_THAT(trace, IsEmpty());
        mgmt_unref(client);
        client = nullptr;
        mainloop_init();
    }
}

// A kernel end that shuts down its writing side leaves the socket at end-of-file for ever; the
// client must not be woken to read it again at every turn of the loop.
TEST_F(MgmtTest, HalfClosedPeerDoesNotKeepWakingTheClient)
{
    ASSERT_EQ(shutdown(kernel.fd(), SHUT_WR), 0);
    kernel.later(50, [] { mainloop_quit(); });
    run();
    EXPECT_LE(read_tap.reads, 1);
}

// After a hang-up the client can neither write nor read; releasing it still runs every destroy
// callback and no completion.
TEST_F(MgmtTest, HangUpLeavesRequestsForTheRelease)
{
    kernel.on_packet([](FakeKernel &k, const Packet &) {
        shutdown(k.fd(), SHUT_RDWR);
        k.later(20, [] { mainloop_quit(); });
    });
    send(0x0004, {}, "A");
    send(0x0005, {}, "B");
    run();
    EXPECT_NE(send(0x0006, {}, "C"), 0u);
    mgmt_unref(client);
    client = nullptr;
    EXPECT_THAT(trace, ElementsAre("destroy A", "destroy B", "destroy C"));
}

} // namespace
