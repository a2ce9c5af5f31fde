// Controller preparation and pairing against a scripted kernel. The test binary stands in for
// the platform: its socket() and bind() hand out one end of a socketpair for the Bluetooth
// control channel (the other end is played by FakeKernel inside the main loop), its
// lowpan_control records the connect requests instead of writing the 6LoWPAN control file, and
// its nothrow operator new can refuse a request record to show what happens without memory.
#include "auth/pairing.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "../mgmt/fake_kernel.h"
#include "auth/credentials.h"
#include "mgmt/mgmt.h"
#include "settings/settings.h"

using ::testing::ElementsAre;
using ::testing::ExitedWithCode;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

namespace
{

FakeKernel *current_kernel = nullptr;
int bluetooth_fd = -1;
int socket_failure = 0; // errno for the next control-channel socket(), 0 to succeed
int bind_failure = 0;
struct {
    int domain, type, protocol;
} socket_args;
sockaddr_hci bind_address;
socklen_t bind_length;
size_t refused_packet_size = 0;

std::vector<std::string> connects;
int lowpan_result = 1;

} // namespace

extern "C" int socket(int domain, int type, int protocol) noexcept
{
    if (domain != AF_BLUETOOTH)
        return static_cast<int>(syscall(SYS_socket, domain, type, protocol));
    socket_args = {domain, type, protocol};
    if (socket_failure != 0) {
        errno = socket_failure;
        return -1;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | (type & (SOCK_NONBLOCK | SOCK_CLOEXEC)), 0, fds) < 0)
        return -1;
    bluetooth_fd = fds[0];
    current_kernel->attach(fds[1]);
    return fds[0];
}

extern "C" int bind(int fd, const sockaddr *address, socklen_t length) noexcept
{
    if (fd != bluetooth_fd)
        return static_cast<int>(syscall(SYS_bind, fd, address, length));
    bind_length = length;
    std::memcpy(&bind_address, address, std::min<size_t>(length, sizeof bind_address));
    if (bind_failure != 0) {
        errno = bind_failure;
        return -1;
    }
    return 0;
}

int lowpan_control(const char *address, address_type type, bool connect)
{
    connects.push_back(std::string(address) + (connect ? " connect" : " disconnect") +
                       (type == address_type::le_random ? " random" : " public"));
    return lowpan_result;
}

// A request's packet is its only allocation of exactly 6 + parameter length bytes; refusing
// that size stands for a request that cannot be queued for lack of memory.
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    if (refused_packet_size != 0 && size == refused_packet_size)
        return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

namespace
{

constexpr uint16_t OP_READ_INFO = 0x0004, OP_SET_POWERED = 0x0005, OP_SET_LE = 0x000D,
                   OP_SET_IO_CAPABILITY = 0x0018, OP_PAIR_DEVICE = 0x0019,
                   OP_USER_PASSKEY_REPLY = 0x001E, OP_USER_PASSKEY_NEG_REPLY = 0x001F,
                   EV_USER_PASSKEY_REQUEST = 0x0010;
constexpr uint32_t SETTING_POWERED = 0x1, SETTING_LE = 0x200;

const char node_text[] = "00:AA:01:01:00:01";
const std::vector<uint8_t> node_bytes{0x01, 0x00, 0x01, 0x01, 0xAA, 0x00};
constexpr uint8_t le_public = 0x01, le_random = 0x02; // management address types

// The node as the scan hands it over.
node_address node(uint8_t type = le_public)
{
    node_address n;
    std::memcpy(n.address.text, node_text, sizeof node_text);
    n.type = type == le_random ? address_type::le_random : address_type::le_public;
    return n;
}

std::vector<uint8_t> le32(uint32_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// How the scripted controller answers; everything succeeds unless a field says otherwise.
struct Controller {
    uint16_t failing_opcode = 0; // answered with Command Status `failure`
    uint8_t failure = 0;
    uint8_t failing_power_value = 0xFF; // with OP_SET_POWERED: only this value fails
    uint32_t supported = SETTING_POWERED | SETTING_LE;
    size_t info_length = 280;   // the kernel's full controller information
    size_t power_on_length = 4; // current settings
    bool power_on_reports_powered = true;
    bool log = false; // name each command on stderr, for the tests that end in exit()
};

void script_controller(FakeKernel &kernel, const Controller &c)
{
    kernel.on_packet([c](FakeKernel &k, const Packet &p) {
        if (c.log)
            std::fprintf(stderr, "kernel got %04x %s\n", p.code, hex(p.params).c_str());
        const bool fails = p.code == c.failing_opcode &&
                           (p.code != OP_SET_POWERED || c.failing_power_value == 0xFF ||
                            (!p.params.empty() && p.params[0] == c.failing_power_value));
        // Answers come a little later, as from a real controller, so an early write would show.
        k.later(5, [&k, p, c, fails] {
            if (fails) {
                k.status(p.code, p.index, c.failure);
                return;
            }
            uint32_t current = SETTING_LE;
            switch (p.code) {
            case OP_READ_INFO: {
                std::vector<uint8_t> info = std::vector<uint8_t>{0, 0, 0, 0, 0xAA, 0, 9, 0x02, 0} +
                                            le32(c.supported) + le32(0);
                info.resize(c.info_length, 0);
                k.complete(p.code, p.index, 0, info);
                break;
            }
            case OP_SET_POWERED: {
                if (!p.params.empty() && p.params[0] == 1 && c.power_on_reports_powered)
                    current |= SETTING_POWERED;
                std::vector<uint8_t> settings = le32(current);
                settings.resize(p.params[0] == 1 ? c.power_on_length : 4);
                k.complete(p.code, p.index, 0, settings);
                break;
            }
            case OP_SET_LE:
                k.complete(p.code, p.index, 0, le32(current));
                break;
            default:
                k.complete(p.code, p.index, 0);
            }
        });
    });
}

// The open descriptors, one "number->target" line each, for a readable failure.
std::string open_descriptors()
{
    std::string list;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[256] = "";
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(path.c_str(), target, sizeof target - 1) < 0)
            continue;
        list += std::string(entry->d_name) + "->" + target + "\n";
    }
    closedir(dir);
    return list;
}

class PairingTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        signal(SIGPIPE, SIG_IGN);
        current_kernel = &kernel;
        kernel.close_when_run_ends(true);
        socket_failure = bind_failure = 0;
        refused_packet_size = 0;
        controller_ready = false;
        connects.clear();
        lowpan_result = 1;
        dev_id = 0;
        // A leading zero carries no value: the replies must hold 12345.
        ASSERT_EQ(set_node_credentials("testnet", "012345"), 0);
    }
    void TearDown() override
    {
        mgmt_unref(mgmt_channel);
        mgmt_channel = nullptr;
    }

    FakeKernel kernel;
};

TEST_F(PairingTest, PreparationWritesFiveCommandsInOrderAndReadiesTheController)
{
    dev_id = 1;
    script_controller(kernel, {});
    prepare_controller();

    EXPECT_TRUE(controller_ready);
    EXPECT_FALSE(kernel.timed_out());
    EXPECT_THAT(kernel.received,
                ElementsAre(Packet{OP_READ_INFO, 1, {}}, Packet{OP_SET_POWERED, 1, {0x00}},
                            Packet{OP_SET_LE, 1, {0x01}}, Packet{OP_SET_IO_CAPABILITY, 1, {0x02}},
                            Packet{OP_SET_POWERED, 1, {0x01}}));
    // The control channel: a raw, non-blocking HCI socket bound to no device on channel 3.
    EXPECT_EQ(socket_args.domain, AF_BLUETOOTH);
    EXPECT_EQ(socket_args.type, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK);
    EXPECT_EQ(socket_args.protocol, BTPROTO_HCI);
    EXPECT_EQ(bind_length, 6u);
    EXPECT_EQ(bind_address.hci_family, AF_BLUETOOTH);
    EXPECT_EQ(bind_address.hci_dev, HCI_DEV_NONE);
    EXPECT_EQ(bind_address.hci_channel, HCI_CHANNEL_CONTROL);
}

TEST(StatusText, NamesEveryKnownStatusAndNothingElse)
{
    const char *const texts[] = {
        "Success",
        "Unknown Command",
        "Not Connected",
        "Failed",
        "Connect Failed",
        "Authentication Failed",
        "Not Paired",
        "No Resources",
        "Timeout",
        "Already Connected",
        "Busy",
        "Rejected",
        "Not Supported",
        "Invalid Parameters",
        "Disconnected",
        "Not Powered",
        "Cancelled",
        "Invalid Index",
        "Blocked through rfkill",
        "Already Paired",
        "Permission Denied",
    };
    for (unsigned status = 0; status < 256; ++status) {
        SCOPED_TRACE(status);
        EXPECT_STREQ(mgmt_status_text(static_cast<uint8_t>(status)),
                     status < std::size(texts) ? texts[status] : "<unknown status>");
    }
}

// Each failure of the preparation: the commands that reached the kernel, the message, and the
// end of the process with status 1.
struct PreparationFailure {
    const char *what;
    Controller controller;
    std::string stderr_pattern;
};

class PreparationFailureTest : public PairingTest,
                               public ::testing::WithParamInterface<PreparationFailure>
{
};

TEST_P(PreparationFailureTest, EndsTheProcessWithItsMessage)
{
    Controller controller = GetParam().controller;
    controller.log = true;
    script_controller(kernel, controller);
    EXPECT_EXIT(prepare_controller(), ExitedWithCode(1), MatchesRegex(GetParam().stderr_pattern));
}

constexpr char given_up[] = "Could not initialize authentication: [^\n]*\n";
const std::string info = "kernel got 0004 \n";
const std::string off = info + "kernel got 0005 00\n";
const std::string le_on = off + "kernel got 000d 01\n";
const std::string io_cap = le_on + "kernel got 0018 02\n";
const std::string power_on = io_cap + "kernel got 0005 01\n";

Controller failing(uint16_t opcode, uint8_t status, uint8_t power_value = 0xFF)
{
    Controller c;
    c.failing_opcode = opcode;
    c.failure = status;
    c.failing_power_value = power_value;
    return c;
}

const PreparationFailure preparation_failures[] = {
    {"info_invalid_index", failing(OP_READ_INFO, 0x11),
     info + "Reading info for index 0 failed: Invalid Index\n" + given_up},
    {"info_unknown_status", failing(OP_READ_INFO, 0x15),
     info + "Reading info for index 0 failed: <unknown status>\n" + given_up},
    {"info_short", Controller{.info_length = 12},
     info + "Reading info for index 0 failed: <short answer>\n" + given_up},
    {"no_le", Controller{.supported = SETTING_POWERED},
     info + "Low Energy support missing\n" + given_up},
    {"power_off_busy", failing(OP_SET_POWERED, 0x0A, 0x00),
     off + "Configuration command MGMT_OP_SET_POWERED failed - reason: Busy\n" + given_up},
    {"le_not_supported", failing(OP_SET_LE, 0x0C),
     le_on + "Configuration command MGMT_OP_SET_LE failed - reason: Not Supported\n" + given_up},
    {"io_capability_invalid", failing(OP_SET_IO_CAPABILITY, 0x0D),
     io_cap +
         "Configuration command MGMT_OP_SET_IO_CAPABILITY failed - reason: Invalid "
         "Parameters\n" +
         given_up},
    {"power_on_rfkill", failing(OP_SET_POWERED, 0x12, 0x01),
     power_on + "Powering on for index 0 failed: Blocked through rfkill\n" + given_up},
    {"power_on_short", Controller{.power_on_length = 2},
     power_on + "Powering on for index 0 failed: <short answer>\n" + given_up},
    {"not_powered", Controller{.power_on_reports_powered = false},
     power_on + "Controller is not powered\n" + given_up},
};
INSTANTIATE_TEST_SUITE_P(Paths, PreparationFailureTest, ::testing::ValuesIn(preparation_failures),
                         [](const ::testing::TestParamInfo<PreparationFailure> &failure) {
                             return std::string(failure.param.what);
                         });

TEST_F(PairingTest, PreparationWithoutAControlChannelEndsTheProcess)
{
    socket_failure = EAFNOSUPPORT;
    EXPECT_EXIT(prepare_controller(), ExitedWithCode(1),
                MatchesRegex("Failed to open management socket\n"));
    socket_failure = 0;
    bind_failure = EPERM;
    EXPECT_EXIT(pair_node(node()), ExitedWithCode(1),
                MatchesRegex("Failed to open management socket\n"));
}

TEST_F(PairingTest, PreparationThatCannotQueueItsFirstCommandEndsTheProcess)
{
    refused_packet_size = 6; // the controller-information command has no parameters
    EXPECT_EXIT(prepare_controller(), ExitedWithCode(1),
                MatchesRegex("Failed to read index list\n"));
}

// How the node answers a pair-device command.
struct Pairing {
    const char *what;
    uint8_t type = le_public; // of the node's address
    int passkey_requests = 1;
    size_t passkey_request_length = 7;
    // Passkey requests of other devices (address and type), sent before the node's own.
    std::vector<std::vector<uint8_t>> foreign_requests;
    bool status_answer = false; // a Command Status instead of a Command Complete
    uint8_t status = 0;
    size_t answer_length = 7; // address and type
    int lowpan = 1;
    std::vector<std::string> expected_connects;
    const char *expected_stdout = "";
};

void script_node(FakeKernel &kernel, const Pairing &pairing)
{
    auto requests_left = std::make_shared<int>(pairing.passkey_requests);
    auto finish = [pairing](FakeKernel &k) {
        if (pairing.status_answer) {
            k.status(OP_PAIR_DEVICE, 0, pairing.status);
        } else {
            std::vector<uint8_t> answer = node_bytes + std::vector<uint8_t>{pairing.type};
            answer.resize(pairing.answer_length);
            k.complete(OP_PAIR_DEVICE, 0, pairing.status, answer);
        }
    };
    auto ask = [pairing](FakeKernel &k) {
        std::vector<uint8_t> request = node_bytes + std::vector<uint8_t>{pairing.type, 0x00};
        request.resize(pairing.passkey_request_length);
        k.send_event(EV_USER_PASSKEY_REQUEST, 0, request);
    };
    kernel.on_packet([=](FakeKernel &k, const Packet &p) {
        if (p.code == OP_USER_PASSKEY_REPLY || p.code == OP_USER_PASSKEY_NEG_REPLY)
            k.complete(p.code, p.index, 0,
                       std::vector<uint8_t>(p.params.begin(), p.params.begin() + 7));
        if (p.code == OP_PAIR_DEVICE)
            for (const std::vector<uint8_t> &foreign : pairing.foreign_requests)
                k.later(2, [&k, foreign] { k.send_event(EV_USER_PASSKEY_REQUEST, 0, foreign); });
        const bool more = *requests_left > 0;
        if (p.code == OP_PAIR_DEVICE || p.code == OP_USER_PASSKEY_REPLY) {
            if (more) {
                --*requests_left;
                k.later(5, [&k, ask] { ask(k); });
            } else {
                k.later(5, [&k, finish] { finish(k); });
            }
        }
        // A passkey request without its address cannot be answered: the kernel's timeout ends it.
        if (p.code == OP_PAIR_DEVICE && pairing.passkey_request_length < 7)
            k.later(30, [&k, finish] { finish(k); });
    });
}

class PairNodeTest : public PairingTest, public ::testing::WithParamInterface<Pairing>
{
};

TEST_P(PairNodeTest, AnswersThePasskeyAndConnectsOnlyOnSuccess)
{
    const Pairing &pairing = GetParam();
    lowpan_result = pairing.lowpan;
    script_node(kernel, pairing);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const bool linked = pair_node(node(pairing.type));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), pairing.expected_stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(kernel.timed_out());
    EXPECT_EQ(connects, pairing.expected_connects);
    EXPECT_EQ(linked, !pairing.expected_connects.empty() && pairing.lowpan == 1);

    // The pair request with the node's address type, then a 7-byte negative reply to each other
    // device's passkey request, then one 11-byte reply per answerable passkey request of the
    // node: address and type as the request gave them, then 12345 as 32 bits, least significant
    // byte first.
    std::vector<Packet> expected{
        {OP_PAIR_DEVICE, 0, node_bytes + std::vector<uint8_t>{pairing.type, 2}}};
    for (const std::vector<uint8_t> &foreign : pairing.foreign_requests)
        expected.push_back({OP_USER_PASSKEY_NEG_REPLY, 0, foreign});
    if (pairing.passkey_request_length >= 7)
        for (int i = 0; i < pairing.passkey_requests; ++i)
            expected.push_back({OP_USER_PASSKEY_REPLY, 0,
                                node_bytes + std::vector<uint8_t>{pairing.type, 0x39, 0x30, 0, 0}});
    EXPECT_EQ(kernel.received, expected);
}

const std::string connected = std::string(node_text) + " connect public";
const std::vector<uint8_t> neighbour{0x66, 0x55, 0x44, 0x33, 0x22, 0xC0, le_random};

INSTANTIATE_TEST_SUITE_P(
    Outcomes, PairNodeTest,
    ::testing::Values(
        Pairing{.what = "paired_and_connected",
                .expected_connects = {connected},
                .expected_stdout = "Device 00:AA:01:01:00:01 connect ok!\n"},
        Pairing{.what = "random_address",
                .type = le_random,
                .expected_connects = {std::string(node_text) + " connect random"},
                .expected_stdout = "Device 00:AA:01:01:00:01 connect ok!\n"},
        Pairing{.what = "two_passkey_requests",
                .passkey_requests = 2,
                .expected_connects = {connected},
                .expected_stdout = "Device 00:AA:01:01:00:01 connect ok!\n"},
        // Another device, the node's address with the other type, and a request that differs
        // from the node's in the first or the last address byte only: none learns the passkey.
        Pairing{.what = "foreign_passkey_requests",
                .foreign_requests = {neighbour,
                                     node_bytes + std::vector<uint8_t>{le_random},
                                     {0x00, 0x00, 0x01, 0x01, 0xAA, 0x00, le_public},
                                     {0x01, 0x00, 0x01, 0x01, 0xAA, 0x01, le_public}},
                .expected_connects = {connected},
                .expected_stdout = "Device 00:AA:01:01:00:01 connect ok!\n"},
        Pairing{.what = "random_node_refuses_its_public_twin",
                .type = le_random,
                .foreign_requests = {node_bytes + std::vector<uint8_t>{le_public}},
                .expected_connects = {std::string(node_text) + " connect random"},
                .expected_stdout = "Device 00:AA:01:01:00:01 connect ok!\n"},
        Pairing{.what = "paired_but_not_connected",
                .lowpan = 0,
                .expected_connects = {connected},
                .expected_stdout = "Device 00:AA:01:01:00:01 connect fail!\n"},
        Pairing{.what = "authentication_failed", .status = 0x05},
        Pairing{.what = "status_answer", .status_answer = true, .status = 0x0D},
        Pairing{.what = "success_without_address", .answer_length = 3},
        Pairing{.what = "short_passkey_request", .passkey_request_length = 5, .status = 0x08}),
    [](const ::testing::TestParamInfo<Pairing> &pairing) {
        return std::string(pairing.param.what);
    });

TEST_F(PairingTest, EachPairingReleasesThePreviousClient)
{
    script_node(kernel, Pairing{});
    ::testing::internal::CaptureStdout();
    pair_node(node());
    const std::string after_first = open_descriptors();
    pair_node(node());
    pair_node(node());
    const std::string now = open_descriptors();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(now.begin(), now.end(), '\n'),
              std::count(after_first.begin(), after_first.end(), '\n'))
        << "after the first pairing:\n"
        << after_first << "now:\n"
        << now;
    EXPECT_EQ(connects.size(), 3u);
}

TEST_F(PairingTest, PairingThatCannotQueueItsRequestReturnsAtOnce)
{
    script_node(kernel, Pairing{});
    ::testing::internal::CaptureStdout();
    pair_node(node());
    ::testing::internal::GetCapturedStdout();
    const std::string after_pairing = open_descriptors();
    kernel.received.clear();

    refused_packet_size = 6 + 8;     // the pair-device command
    EXPECT_FALSE(pair_node(node())); // would wait for a SIGINT if it ran the loop
    refused_packet_size = 0;
    EXPECT_FALSE(kernel.timed_out());
    EXPECT_THAT(kernel.received, IsEmpty());
    const std::string now = open_descriptors();
    EXPECT_EQ(std::count(now.begin(), now.end(), '\n'),
              std::count(after_pairing.begin(), after_pairing.end(), '\n'))
        << "after a pairing:\n"
        << after_pairing << "now:\n"
        << now;
    EXPECT_EQ(connects.size(), 1u);
}

} // namespace
