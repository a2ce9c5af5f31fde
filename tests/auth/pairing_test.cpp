// SPDX-License-Identifier: GPL-2.0-or-later
// Controller preparation and pairing against a scripted kernel. The test binary stands in for
// the platform: its socket() and bind() hand out one end of a socketpair for each Bluetooth
// socket, the other end played by FakeKernel inside the main loop for the control channel and
// by the test for a raw socket on the controller (the ACL data on the air: its setsockopt(),
// recvmsg() and getsockopt() play the kernel's direction of each packet and its count of lost
// ones, and ioctl() answers the connection lookup), its lowpan_control records the connect requests
// instead of writing the 6LoWPAN control file, and its nothrow operator new can refuse a request
// record to show what happens without memory.
#include "auth/pairing.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "../mgmt/fake_kernel.h"
#include "auth/credentials.h"
#include "mgmt/mgmt.h"
#include "settings/settings.h"
#include "smp_packet.h"

using ::testing::ElementsAre;
using ::testing::ExitedWithCode;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Packets by name in failure messages.
void PrintTo(const Packet &p, std::ostream *os)
{
    char code[8];
    std::snprintf(code, sizeof code, "%04x", p.code);
    *os << code << "[" << p.index << "] " << hex(p.params);
}

namespace
{

FakeKernel *current_kernel = nullptr;
int bluetooth_fd = -1; // the control channel, once bound
int air_fd = -1;       // a raw socket bound to the controller
int air_peer = -1;     // the test's end of it: what the controller's traffic would be
// What the air socket was asked for and answers: the direction of each packet (HCI_DATA_DIR
// set to 1 turns it on), its count of lost packets (SO_MEMINFO), and an errno for the
// direction's setsockopt, 0 to succeed.
bool air_directions = false;
uint32_t air_losses = 0;
bool air_losses_unknown = false;
int air_direction_failure = 0;
std::map<int, int> unbound;               // Bluetooth sockets not bound yet, and their other ends
std::optional<uint16_t> link_handle = 42; // HCIGETCONNINFO's answer; none: not connected
int connections = 0;    // HCIGETCONNLIST's count for the controller; negative: fails with -errno
int socket_failure = 0; // errno for the next Bluetooth socket(), 0 to succeed
int bind_failure = 0;   // errno for the next control-channel bind()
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
    // A socket that was closed unbound left its number and its other end here.
    if (const auto stale = unbound.find(fds[0]); stale != unbound.end())
        close(stale->second);
    unbound[fds[0]] = fds[1];
    return fds[0];
}

// The address says what the socket is: the control channel goes to the scripted kernel, a raw
// socket on a controller becomes the air.
extern "C" int bind(int fd, const sockaddr *address, socklen_t length) noexcept
{
    const auto socket = unbound.find(fd);
    if (socket == unbound.end())
        return static_cast<int>(syscall(SYS_bind, fd, address, length));
    sockaddr_hci hci{};
    std::memcpy(&hci, address, std::min<size_t>(length, sizeof hci));
    const int peer = socket->second;
    unbound.erase(socket);
    if (hci.hci_channel != HCI_CHANNEL_CONTROL) {
        if (air_peer >= 0)
            close(air_peer);
        air_fd = fd;
        air_peer = peer;
        return 0;
    }
    bind_length = length;
    bind_address = hci;
    if (bind_failure != 0) {
        close(peer);
        errno = bind_failure;
        return -1;
    }
    bluetooth_fd = fd;
    current_kernel->attach(peer);
    return 0;
}

// The test writes each packet on the air with a first byte of its own: the direction the kernel
// would give it (HCI_CMSG_DIR: 1 received, 0 sent), or none to send it without one.
constexpr uint8_t received = 1, sent = 0, undirected = 2;

extern "C" int setsockopt(int fd, int level, int name, const void *value, socklen_t length) noexcept
{
    if (fd != air_fd || level != SOL_HCI)
        return static_cast<int>(syscall(SYS_setsockopt, fd, level, name, value, length));
    if (name == HCI_DATA_DIR) {
        if (air_direction_failure != 0) {
            errno = air_direction_failure;
            return -1;
        }
        int on = 0;
        std::memcpy(&on, value, std::min<size_t>(length, sizeof on));
        air_directions = on != 0;
    }
    return 0;
}

extern "C" ssize_t recvmsg(int fd, msghdr *message, int flags) noexcept
{
    if (fd != air_fd || message->msg_iovlen != 1)
        return syscall(SYS_recvmsg, fd, message, flags);
    std::vector<uint8_t> packet(message->msg_iov[0].iov_len + 1);
    const ssize_t n = recv(fd, packet.data(), packet.size(), flags);
    if (n <= 0)
        return n;
    std::memcpy(message->msg_iov[0].iov_base, packet.data() + 1, static_cast<size_t>(n - 1));
    message->msg_flags = 0;
    const int incoming = packet[0];
    if (!air_directions || incoming == undirected ||
        message->msg_controllen < CMSG_SPACE(sizeof incoming)) {
        message->msg_controllen = 0;
        return n - 1;
    }
    cmsghdr *c = CMSG_FIRSTHDR(message);
    c->cmsg_level = SOL_HCI;
    c->cmsg_type = HCI_CMSG_DIR;
    c->cmsg_len = CMSG_LEN(sizeof incoming);
    std::memcpy(CMSG_DATA(c), &incoming, sizeof incoming);
    message->msg_controllen = CMSG_SPACE(sizeof incoming);
    return n - 1;
}

extern "C" int getsockopt(int fd, int level, int name, void *value, socklen_t *length) noexcept
{
    if (fd != air_fd || level != SOL_SOCKET || name != SO_MEMINFO)
        return static_cast<int>(syscall(SYS_getsockopt, fd, level, name, value, length));
    if (air_losses_unknown) {
        errno = ENOPROTOOPT;
        return -1;
    }
    uint32_t meminfo[SK_MEMINFO_VARS] = {};
    meminfo[SK_MEMINFO_DROPS] = air_losses;
    *length = std::min<socklen_t>(*length, sizeof meminfo);
    std::memcpy(value, meminfo, *length);
    return 0;
}

// The connection count on any unbound Bluetooth socket and the connection lookup on the air
// socket; everything else goes to the kernel.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    if (request == HCIGETCONNLIST && unbound.count(fd) != 0) {
        auto *list = static_cast<hci_conn_list_req *>(argument);
        if (connections < 0 || list->dev_id != dev_id) {
            errno = connections < 0 ? -connections : ENODEV;
            return -1;
        }
        list->conn_num = static_cast<uint16_t>(std::min<int>(connections, list->conn_num));
        return 0;
    }
    if (fd != air_fd || request != HCIGETCONNINFO)
        return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
    if (!link_handle) {
        errno = ENOTCONN;
        return -1;
    }
    static_cast<hci_conn_info_req *>(argument)->conn_info[0].handle = *link_handle;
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

constexpr uint16_t OP_READ_INFO = 0x0004, OP_SET_POWERED = 0x0005, OP_SET_SSP = 0x000B,
                   OP_SET_LE = 0x000D, OP_DISCONNECT = 0x0014, OP_SET_IO_CAPABILITY = 0x0018,
                   OP_PAIR_DEVICE = 0x0019, OP_UNPAIR_DEVICE = 0x001B,
                   OP_USER_CONFIRM_NEG_REPLY = 0x001D, OP_USER_PASSKEY_REPLY = 0x001E,
                   OP_USER_PASSKEY_NEG_REPLY = 0x001F, OP_SET_SECURE_CONN = 0x002D,
                   EV_USER_CONFIRM_REQUEST = 0x000F, EV_USER_PASSKEY_REQUEST = 0x0010;
constexpr uint32_t SETTING_POWERED = 0x1, SETTING_BONDABLE = 0x10, SETTING_SSP = 0x40,
                   SETTING_BREDR = 0x80, SETTING_LE = 0x200, SETTING_SECURE_CONN = 0x800;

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

// How the scripted controller answers; everything succeeds unless a field says otherwise. By
// default an LE-only controller, powered off, with Secure Connections.
struct Controller {
    uint16_t failing_opcode = 0; // answered with Command Status `failure`
    uint8_t failure = 0;
    uint32_t supported = SETTING_POWERED | SETTING_LE | SETTING_SECURE_CONN;
    uint32_t current = SETTING_LE;
    size_t info_length = 280;   // the kernel's full controller information
    size_t power_on_length = 4; // current settings
    bool power_on_reports_powered = true;
    int power_ons_not_powered = 0; // the first ones come while the device is still closing
    bool log = false;              // name each command on stderr, for the tests that end in exit()
};

void script_controller(FakeKernel &kernel, const Controller &c)
{
    auto current = std::make_shared<uint32_t>(c.current);
    auto closing = std::make_shared<int>(c.power_ons_not_powered);
    kernel.on_packet([c, current, closing](FakeKernel &k, const Packet &p) {
        if (c.log)
            std::fprintf(stderr, "kernel got %04x %s\n", p.code, hex(p.params).c_str());
        const bool fails = p.code == c.failing_opcode;
        // Answers come a little later, as from a real controller, so an early write would show.
        k.later(5, [&k, p, c, current, closing, fails] {
            if (fails) {
                k.status(p.code, p.index, c.failure);
                return;
            }
            const bool on = !p.params.empty() && p.params[0] != 0;
            auto set = [&](uint32_t bit) { *current = on ? *current | bit : *current & ~bit; };
            switch (p.code) {
            case OP_READ_INFO: {
                std::vector<uint8_t> info = std::vector<uint8_t>{0, 0, 0, 0, 0xAA, 0, 9, 0x02, 0} +
                                            le32(c.supported) + le32(*current);
                info.resize(c.info_length, 0);
                k.complete(p.code, p.index, 0, info);
                return;
            }
            case OP_SET_POWERED:
                if (on && *closing > 0)
                    --*closing;
                else if (!on || c.power_on_reports_powered)
                    set(SETTING_POWERED);
                break;
            case OP_SET_LE:
                set(SETTING_LE);
                break;
            case OP_SET_SSP:
                set(SETTING_SSP);
                break;
            case OP_SET_SECURE_CONN:
                set(SETTING_SECURE_CONN);
                break;
            default:
                k.complete(p.code, p.index, 0);
                return;
            }
            std::vector<uint8_t> settings = le32(*current);
            if (p.code == OP_SET_POWERED)
                settings.resize(c.power_on_length);
            k.complete(p.code, p.index, 0, settings);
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
        powered_by_management = false;
        secure_connections_only = false;
        link_handle = 42;
        air_directions = false;
        air_losses = 0;
        air_losses_unknown = false;
        air_direction_failure = 0;
        connections = 0;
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
        if (air_peer >= 0)
            close(air_peer);
        air_peer = air_fd = -1;
    }

    FakeKernel kernel;
    pairing_guard guard;
};

TEST_F(PairingTest, PreparationUsesTheControlChannel)
{
    dev_id = 1;
    script_controller(kernel, {});
    prepare_controller();

    EXPECT_TRUE(controller_ready);
    // The control channel: a raw, non-blocking HCI socket bound to no device on channel 3.
    EXPECT_EQ(socket_args.domain, AF_BLUETOOTH);
    EXPECT_EQ(socket_args.type, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK);
    EXPECT_EQ(socket_args.protocol, BTPROTO_HCI);
    EXPECT_EQ(bind_length, 6u);
    EXPECT_EQ(bind_address.hci_family, AF_BLUETOOTH);
    EXPECT_EQ(bind_address.hci_dev, HCI_DEV_NONE);
    EXPECT_EQ(bind_address.hci_channel, HCI_CHANNEL_CONTROL);
}

// Each kind of controller the preparation meets: the commands it is sent, in order, each after
// the previous one's answer. Power is switched off only when no link would be lost, and each
// setting is changed only when it differs, but for Secure Connections, whose "only" mode the
// settings do not tell apart.
struct Preparation {
    const char *what;
    Controller controller;
    std::vector<Packet> commands; // after the controller information
    const char *stderr_text = "";
    int connections = 0;
    bool powered_here = false; // this process powered it on before
};

class PreparationTest : public PairingTest, public ::testing::WithParamInterface<Preparation>
{
};

TEST_P(PreparationTest, ChangesWhatDiffersWithoutPoweringOff)
{
    script_controller(kernel, GetParam().controller);
    connections = GetParam().connections;
    powered_by_management = GetParam().powered_here;
    ::testing::internal::CaptureStderr();
    prepare_controller();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), GetParam().stderr_text);
    EXPECT_TRUE(controller_ready);
    EXPECT_FALSE(kernel.timed_out());
    std::vector<Packet> expected{{OP_READ_INFO, 0, {}}};
    expected.insert(expected.end(), GetParam().commands.begin(), GetParam().commands.end());
    EXPECT_EQ(kernel.received, expected);
}

const Packet sc_on{OP_SET_SECURE_CONN, 0, {0x01}};
const Packet io_keyboard{OP_SET_IO_CAPABILITY, 0, {0x02}};
const Packet power_up{OP_SET_POWERED, 0, {0x01}};
const Packet power_down{OP_SET_POWERED, 0, {0x00}};
const Packet bondable{0x0009, 0, {0x01}};
constexpr uint32_t dual_mode =
    SETTING_POWERED | SETTING_SSP | SETTING_BREDR | SETTING_LE | SETTING_SECURE_CONN;

INSTANTIATE_TEST_SUITE_P(
    Controllers, PreparationTest,
    ::testing::Values(
        Preparation{"le_only_powered_off", {}, {sc_on, io_keyboard, bondable, power_up}},
        // Bonding is on already (a restart): asked for once only.
        Preparation{"already_bondable",
                    {.current = SETTING_LE | SETTING_BONDABLE},
                    {sc_on, io_keyboard, power_up}},
        // Powered, with links: kept powered; the power-on is answered at once.
        Preparation{"le_only_powered_with_a_link",
                    {.current = SETTING_LE | SETTING_POWERED},
                    {sc_on, io_keyboard, bondable, power_up},
                    "",
                    1},
        // Powered, without: it may have been brought up outside the management channel.
        Preparation{"le_only_powered_without_links",
                    {.current = SETTING_LE | SETTING_POWERED},
                    {power_down, sc_on, io_keyboard, bondable, power_up}},
        // Its own power-off still closing the device: the power-on is asked again.
        Preparation{"power_on_while_the_power_off_closes",
                    {.current = SETTING_LE | SETTING_POWERED, .power_ons_not_powered = 2},
                    {power_down, sc_on, io_keyboard, bondable, power_up, power_up, power_up}},
        // Powered on by this process through the management channel: nothing to repair.
        Preparation{"le_only_powered_here_without_links",
                    {.current = SETTING_LE | SETTING_POWERED},
                    {sc_on, io_keyboard, bondable, power_up},
                    "",
                    0,
                    true},
        Preparation{"unreadable_connection_count_keeps_power",
                    {.current = SETTING_LE | SETTING_POWERED},
                    {sc_on, io_keyboard, bondable, power_up},
                    "",
                    -EIO},
        Preparation{"le_only_left_in_secure_connections_only_mode",
                    {.current = SETTING_LE | SETTING_POWERED | SETTING_SECURE_CONN},
                    {sc_on, io_keyboard, bondable, power_up},
                    "",
                    2},
        // Without Secure Simple Pairing a dual-mode controller refuses Secure Connections.
        Preparation{"dual_mode_le_and_ssp_off",
                    {.supported = dual_mode, .current = SETTING_BREDR | SETTING_POWERED},
                    {{OP_SET_LE, 0, {0x01}},
                     {OP_SET_SSP, 0, {0x01}},
                     sc_on,
                     io_keyboard,
                     bondable,
                     power_up},
                    "",
                    1},
        Preparation{"dual_mode_ssp_on",
                    {.supported = dual_mode,
                     .current = SETTING_BREDR | SETTING_SSP | SETTING_LE | SETTING_POWERED},
                    {power_down, sc_on, io_keyboard, bondable, power_up}},
        // With BR/EDR switched off, Secure Simple Pairing does not matter.
        Preparation{"dual_mode_bredr_off",
                    {.supported = dual_mode, .current = SETTING_LE},
                    {sc_on, io_keyboard, bondable, power_up}},
        Preparation{"without_secure_connections",
                    {.supported = SETTING_POWERED | SETTING_LE},
                    {io_keyboard, bondable, power_up},
                    "Secure Connections support missing: nodes pair with legacy pairing\n"}),
    [](const ::testing::TestParamInfo<Preparation> &p) { return std::string(p.param.what); });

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
const std::string sc = info + "kernel got 002d 01\n";
const std::string io_cap = sc + "kernel got 0018 02\n";
const std::string power_on = io_cap + "kernel got 0009 01\nkernel got 0005 01\n";

Controller failing(uint16_t opcode, uint8_t status)
{
    Controller c;
    c.failing_opcode = opcode;
    c.failure = status;
    return c;
}

Controller dual_mode_failing(uint16_t opcode, uint8_t status)
{
    Controller c = failing(opcode, status);
    c.supported = dual_mode;
    c.current = SETTING_BREDR;
    return c;
}

const PreparationFailure preparation_failures[] = {
    {"info_invalid_index", failing(OP_READ_INFO, 0x11),
     info + "Reading info for index 0 failed: Invalid Index\n" + given_up},
    {"info_unknown_status", failing(OP_READ_INFO, 0x15),
     info + "Reading info for index 0 failed: <unknown status>\n" + given_up},
    // The current settings end at byte 17.
    {"info_short", Controller{.info_length = 16},
     info + "Reading info for index 0 failed: <short answer>\n" + given_up},
    {"no_le", Controller{.supported = SETTING_POWERED},
     info + "Low Energy support missing\n" + given_up},
    {"power_off_busy",
     Controller{.failing_opcode = OP_SET_POWERED,
                .failure = 0x0A,
                .current = SETTING_LE | SETTING_POWERED},
     info + "kernel got 0005 00\n" +
         "Configuration command MGMT_OP_SET_POWERED failed - reason: Busy\n" + given_up},
    {"le_not_supported", dual_mode_failing(OP_SET_LE, 0x0C),
     info + "kernel got 000d 01\n" +
         "Configuration command MGMT_OP_SET_LE failed - reason: Not Supported\n" + given_up},
    {"ssp_rejected", dual_mode_failing(OP_SET_SSP, 0x0B),
     info + "kernel got 000d 01\nkernel got 000b 01\n" +
         "Configuration command MGMT_OP_SET_SSP failed - reason: Rejected\n" + given_up},
    {"secure_connections_rejected", failing(OP_SET_SECURE_CONN, 0x0B),
     sc + "Configuration command MGMT_OP_SET_SECURE_CONN failed - reason: Rejected\n" + given_up},
    {"io_capability_invalid", failing(OP_SET_IO_CAPABILITY, 0x0D),
     io_cap +
         "Configuration command MGMT_OP_SET_IO_CAPABILITY failed - reason: Invalid "
         "Parameters\n" +
         given_up},
    {"power_on_rfkill", failing(OP_SET_POWERED, 0x12),
     power_on + "Powering on for index 0 failed: Blocked through rfkill\n" + given_up},
    {"power_on_short", Controller{.power_on_length = 2},
     power_on + "Powering on for index 0 failed: <short answer>\n" + given_up},
    {"not_powered", Controller{.power_on_reports_powered = false},
     power_on + "Controller is not powered\n" + given_up},
    // After a power-off of its own the power-on is asked again, but not for ever.
    {"not_powered_after_power_off",
     Controller{.current = SETTING_LE | SETTING_POWERED, .power_on_reports_powered = false},
     info + "kernel got 0005 00\n" + sc.substr(info.size()) + "kernel got 0018 02\n" +
         "kernel got 0009 01\n(kernel got 0005 01\n){10}Controller is not powered\n" + given_up},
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
    EXPECT_EXIT(pair_node(node(), guard), ExitedWithCode(1),
                MatchesRegex("Failed to open management socket\n"));
}

TEST_F(PairingTest, PreparationThatCannotQueueItsFirstCommandEndsTheProcess)
{
    refused_packet_size = 6; // the controller-information command has no parameters
    EXPECT_EXIT(prepare_controller(), ExitedWithCode(1),
                MatchesRegex("Failed to read index list\n"));
}

TEST_F(PairingTest, RefusingLegacyPairingNeedsSecureConnections)
{
    secure_connections_only = true;
    script_controller(kernel, Controller{.supported = SETTING_POWERED | SETTING_LE, .log = true});
    EXPECT_EXIT(prepare_controller(), ExitedWithCode(1),
                MatchesRegex(info +
                             "Secure Connections support missing: legacy pairing cannot be "
                             "refused\n" +
                             given_up));
}

// How the node answers a pair-device command.
struct Pairing {
    const char *what;
    uint8_t type = le_public; // of the node's address
    int passkey_requests = 1;
    size_t passkey_request_length = 7;
    bool confirm_request = false; // Just Works: a confirmation request instead of a passkey one
    bool already_paired = false;  // the first pair request is answered Already Paired
    bool proven = false;          // the node paired with the passkey before, in this process
    // Passkey requests of other devices (address and type), sent before the node's own.
    std::vector<std::vector<uint8_t>> foreign_requests;
    // With legacy pairing refused: the packets on the air before the passkey request, each
    // after its direction byte, and the connection the kernel names for the node (none: not
    // connected).
    bool sc_only = false;
    std::vector<std::vector<uint8_t>> air;
    uint32_t losses = 0;         // the count of packets the air socket lost
    bool losses_unknown = false; // it cannot be asked
    int direction_failure = 0;   // errno of asking for the directions
    std::optional<uint16_t> handle = 42;
    bool status_answer = false; // a Command Status instead of a Command Complete
    uint8_t status = 0;
    size_t answer_length = 7; // address and type
    int lowpan = 1;
    std::vector<std::string> expected_connects;
    const char *expected_stdout = "";
    const char *expected_stderr = "";
    bool expected_refusal = false; // the node's own request refused
};

bool is_node(const Packet &p, uint8_t type)
{
    return p.params.size() >= 7 && node_bytes + std::vector<uint8_t>{type} ==
                                       std::vector<uint8_t>(p.params.begin(), p.params.begin() + 7);
}

void script_node(FakeKernel &kernel, const Pairing &pairing)
{
    auto requests_left = std::make_shared<int>(0);
    auto kept_key = std::make_shared<bool>(pairing.already_paired);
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
        if (pairing.confirm_request) {
            request = node_bytes + std::vector<uint8_t>{pairing.type, 0x01, 0, 0, 0, 0};
            k.send_event(EV_USER_CONFIRM_REQUEST, 0, request);
        } else {
            k.send_event(EV_USER_PASSKEY_REQUEST, 0, request);
        }
    };
    kernel.on_packet([=](FakeKernel &k, const Packet &p) {
        // No key is left from an earlier pairing.
        if (p.code == OP_UNPAIR_DEVICE)
            k.complete(p.code, p.index, 0x06,
                       std::vector<uint8_t>(p.params.begin(), p.params.begin() + 7));
        if (p.code == OP_USER_PASSKEY_REPLY || p.code == OP_USER_PASSKEY_NEG_REPLY ||
            p.code == OP_USER_CONFIRM_NEG_REPLY || p.code == OP_DISCONNECT)
            k.complete(p.code, p.index, 0,
                       std::vector<uint8_t>(p.params.begin(), p.params.begin() + 7));
        if (p.code == OP_PAIR_DEVICE && *kept_key) {
            k.later(5, [&k] {
                k.complete(OP_PAIR_DEVICE, 0, 0x13, node_bytes + std::vector<uint8_t>{le_public});
            });
            return;
        }
        if (p.code == OP_UNPAIR_DEVICE)
            *kept_key = false;
        if (p.code == OP_PAIR_DEVICE) {
            *requests_left = pairing.confirm_request ? 1 : pairing.passkey_requests;
            for (const std::vector<uint8_t> &foreign : pairing.foreign_requests)
                k.later(2, [&k, foreign] { k.send_event(EV_USER_PASSKEY_REQUEST, 0, foreign); });
            // What the controller carried meanwhile, there before the kernel asks.
            for (const std::vector<uint8_t> &packet : pairing.air)
                if (send(air_peer, packet.data(), packet.size(), MSG_NOSIGNAL) < 0)
                    std::perror("air");
        }
        const bool refused =
            (p.code == OP_USER_PASSKEY_NEG_REPLY || p.code == OP_USER_CONFIRM_NEG_REPLY) &&
            is_node(p, pairing.type);
        const bool more = *requests_left > 0 && !refused;
        if (p.code == OP_PAIR_DEVICE || p.code == OP_USER_PASSKEY_REPLY || refused) {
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
    secure_connections_only = pairing.sc_only;
    link_handle = pairing.handle;
    air_losses = pairing.losses;
    air_losses_unknown = pairing.losses_unknown;
    air_direction_failure = pairing.direction_failure;
    if (pairing.proven)
        guard_proven(guard, std::span<const uint8_t, 6>(node_bytes.data(), 6), pairing.type);
    script_node(kernel, pairing);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const bool linked = pair_node(node(pairing.type), guard);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), pairing.expected_stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), pairing.expected_stderr);
    EXPECT_FALSE(kernel.timed_out());
    EXPECT_EQ(connects, pairing.expected_connects);
    EXPECT_EQ(linked, !pairing.expected_connects.empty() && pairing.lowpan == 1);

    // The pair request with the node's address type (after Already Paired: the key and any link
    // dropped, and the request again), then a 7-byte negative reply to each other device's
    // passkey request, then
    // one 11-byte reply per answerable passkey request of the node: address and type as the
    // request gave them, then 12345 as 32 bits, least significant byte first; or the 7-byte
    // refusal of its request. A pairing that succeeded without the passkey ends with the node's
    // disconnection.
    const std::vector<uint8_t> own = node_bytes + std::vector<uint8_t>{pairing.type};
    std::vector<Packet> expected{{OP_PAIR_DEVICE, 0, own + std::vector<uint8_t>{2}}};
    if (pairing.already_paired) {
        expected.push_back({OP_UNPAIR_DEVICE, 0, own + std::vector<uint8_t>{1}});
        expected.push_back({OP_PAIR_DEVICE, 0, own + std::vector<uint8_t>{2}});
    }
    for (const std::vector<uint8_t> &foreign : pairing.foreign_requests)
        expected.push_back({OP_USER_PASSKEY_NEG_REPLY, 0, foreign});
    if (pairing.confirm_request)
        expected.push_back({OP_USER_CONFIRM_NEG_REPLY, 0, own});
    else if (pairing.expected_refusal)
        expected.push_back({OP_USER_PASSKEY_NEG_REPLY, 0, own});
    else if (pairing.passkey_request_length >= 7)
        for (int i = 0; i < pairing.passkey_requests; ++i)
            expected.push_back(
                {OP_USER_PASSKEY_REPLY, 0, own + std::vector<uint8_t>{0x39, 0x30, 0, 0}});
    if (pairing.status == 0 && !pairing.status_answer && pairing.answer_length >= 6 &&
        (pairing.passkey_requests == 0 || pairing.confirm_request) && !pairing.proven)
        expected.push_back({OP_DISCONNECT, 0, own});
    EXPECT_EQ(kernel.received, expected);
    // The guard counts only what used the passkey: none of these reaches a pause.
    EXPECT_FALSE(pairing_paused(guard));
}

const std::string connected = std::string(node_text) + " connect public";
const std::vector<uint8_t> neighbour{0x66, 0x55, 0x44, 0x33, 0x22, 0xC0, le_random};
// Packets on the air, after the direction byte that the test's recvmsg() turns into the kernel's.
std::vector<uint8_t> on_air(uint8_t direction, const std::vector<uint8_t> &packet)
{
    return std::vector<uint8_t>{direction} + packet;
}
const std::vector<uint8_t> sc_request = on_air(sent, smp_packet(42, features_pdu(1, auth_sc)));
const std::vector<uint8_t> sc_response = on_air(received, smp_packet(42, features_pdu(2, auth_sc)));
const std::vector<uint8_t> legacy_response =
    on_air(received, smp_packet(42, features_pdu(2, auth_legacy)));
const std::vector<uint8_t> own_public_key = on_air(sent, smp_packet(42, public_key_pdu()));
const std::vector<uint8_t> peer_public_key = on_air(received, smp_packet(42, public_key_pdu()));
constexpr char linked_line[] = "Device 00:AA:01:01:00:01 connect ok!\n";
constexpr char legacy_line[] = "Device 00:AA:01:01:00:01 offers only legacy pairing: refused\n";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, PairNodeTest,
    ::testing::Values(
        Pairing{.what = "paired_and_connected",
                .expected_connects = {connected},
                .expected_stdout = linked_line},
        Pairing{.what = "random_address",
                .type = le_random,
                .expected_connects = {std::string(node_text) + " connect random"},
                .expected_stdout = linked_line},
        Pairing{.what = "two_passkey_requests",
                .passkey_requests = 2,
                .expected_connects = {connected},
                .expected_stdout = linked_line},
        // Another device, the node's address with the other type, and a request that differs
        // from the node's in the first or the last address byte only: none learns the passkey.
        Pairing{.what = "foreign_passkey_requests",
                .foreign_requests = {neighbour,
                                     node_bytes + std::vector<uint8_t>{le_random},
                                     {0x00, 0x00, 0x01, 0x01, 0xAA, 0x00, le_public},
                                     {0x01, 0x00, 0x01, 0x01, 0xAA, 0x01, le_public}},
                .expected_connects = {connected},
                .expected_stdout = linked_line},
        Pairing{.what = "random_node_refuses_its_public_twin",
                .type = le_random,
                .foreign_requests = {node_bytes + std::vector<uint8_t>{le_public}},
                .expected_connects = {std::string(node_text) + " connect random"},
                .expected_stdout = linked_line},
        Pairing{.what = "paired_but_not_connected",
                .lowpan = 0,
                .expected_connects = {connected},
                .expected_stdout = "Device 00:AA:01:01:00:01 connect fail!\n"},
        // One line per failure, with its reason in the owner's words where there are some.
        Pairing{.what = "authentication_failed",
                .status = 0x05,
                .expected_stdout = "Device 00:AA:01:01:00:01 pairing failed: wrong passkey\n"},
        Pairing{.what = "status_answer",
                .status_answer = true,
                .status = 0x0D,
                .expected_stdout = "Device 00:AA:01:01:00:01 pairing failed: Invalid Parameters\n"},
        Pairing{.what = "success_without_address",
                .answer_length = 3,
                .expected_stdout = "Device 00:AA:01:01:00:01 pairing failed: <short answer>\n"},
        Pairing{.what = "short_passkey_request",
                .passkey_request_length = 5,
                .status = 0x08,
                .expected_stdout = "Device 00:AA:01:01:00:01 pairing failed: no answer\n"},
        // Success without a passkey request: encrypted, but not with the network's passkey.
        Pairing{
            .what = "paired_without_the_passkey",
            .passkey_requests = 0,
            .expected_stdout = "Device 00:AA:01:01:00:01 paired without the passkey: not linked\n"},
        // A node that paired with the passkey before, over the link that pairing left encrypted.
        Pairing{.what = "paired_at_once_over_a_proven_link",
                .passkey_requests = 0,
                .proven = true,
                .expected_connects = {connected},
                .expected_stdout = linked_line},
        // A key kept from an earlier Secure Connections pairing goes; the node pairs again.
        Pairing{.what = "already_paired_pairs_again",
                .already_paired = true,
                .expected_connects = {connected},
                .expected_stdout = linked_line},
        // Just Works: refused, and should the kernel pair anyway, not linked.
        Pairing{.what = "just_works_refused",
                .confirm_request = true,
                .status = 0x05,
                .expected_stdout = "Device 00:AA:01:01:00:01 cannot take a passkey: refused\n"},
        Pairing{
            .what = "just_works_paired_anyway",
            .confirm_request = true,
            .expected_stdout = "Device 00:AA:01:01:00:01 paired without the passkey: not linked\n"},
        // With legacy pairing refused: the kernel must have sent its public key after its
        // Pairing Request, on the node's own connection.
        Pairing{.what = "sc_only_secure_connections",
                .sc_only = true,
                .air = {sc_request, sc_response, own_public_key, peer_public_key},
                .expected_connects = {connected},
                .expected_stdout = linked_line},
        Pairing{.what = "sc_only_legacy_response",
                .sc_only = true,
                .air = {sc_request, legacy_response},
                .status = 0x05,
                .expected_stdout = legacy_line,
                .expected_refusal = true},
        // What the peer sends never counts: its public key, or the kernel's own without the
        // direction that shows it as the kernel's.
        Pairing{.what = "sc_only_peer_public_key",
                .sc_only = true,
                .air = {sc_request, sc_response, peer_public_key},
                .status = 0x05,
                .expected_stdout = legacy_line,
                .expected_refusal = true},
        Pairing{
            .what = "sc_only_public_key_without_direction",
            .sc_only = true,
            .air = {sc_request, sc_response, on_air(undirected, smp_packet(42, public_key_pdu()))},
            .status = 0x05,
            .expected_stdout = legacy_line,
            .expected_refusal = true},
        Pairing{.what = "sc_only_request_without_direction",
                .sc_only = true,
                .air = {on_air(undirected, smp_packet(42, features_pdu(1, auth_sc))), sc_response,
                        own_public_key},
                .status = 0x05,
                .expected_stdout = legacy_line,
                .expected_refusal = true},
        // The kernel paired legacy on the real response; the duplicate with the SC bit is dropped.
        Pairing{.what = "sc_only_legacy_then_secure_response",
                .sc_only = true,
                .air = {sc_request, legacy_response, sc_response},
                .status = 0x05,
                .expected_stdout = legacy_line,
                .expected_refusal = true},
        Pairing{.what = "sc_only_nothing_seen",
                .sc_only = true,
                .status = 0x05,
                .expected_stdout = legacy_line,
                .expected_refusal = true},
        Pairing{.what = "sc_only_another_connection",
                .sc_only = true,
                .air = {on_air(sent, smp_packet(43, features_pdu(1, auth_sc))),
                        on_air(sent, smp_packet(43, public_key_pdu())), sc_request,
                        legacy_response},
                .status = 0x05,
                .expected_stdout = legacy_line,
                .expected_refusal = true},
        Pairing{.what = "sc_only_node_not_connected",
                .sc_only = true,
                .air = {sc_request, sc_response, own_public_key},
                .handle = std::nullopt,
                .status = 0x05,
                .expected_stdout = legacy_line,
                .expected_refusal = true},
        // A new request on the connection starts from scratch.
        Pairing{.what = "sc_only_latest_request",
                .sc_only = true,
                .air = {sc_request, sc_response, own_public_key, sc_request, legacy_response},
                .status = 0x05,
                .expected_stdout = legacy_line,
                .expected_refusal = true},
        Pairing{.what = "sc_only_peer_failure_after_the_public_key",
                .sc_only = true,
                .air = {sc_request, sc_response, own_public_key,
                        on_air(received, smp_packet(42, {0x05, 0x08}))},
                .status = 0x05,
                .expected_stdout = legacy_line,
                .expected_refusal = true},
        // The key as a controller with 27-byte buffers sends it, among events and other data.
        Pairing{
            .what = "sc_only_events_and_fragments_passed_over",
            .sc_only = true,
            .air = {on_air(received, {0x04, 0x0E, 0x04, 0x01, 0x0C, 0x20, 0x00}), sc_request,
                    sc_response,
                    on_air(sent, acl_packet(42, start_fragment,
                                            std::vector<uint8_t>(own_public_key.begin() + 6,
                                                                 own_public_key.begin() + 33))),
                    on_air(sent, acl_packet(42, continuation,
                                            std::vector<uint8_t>(own_public_key.begin() + 33,
                                                                 own_public_key.end()))),
                    on_air(received, acl_packet(42, continuation, {0x01, 0x00, 0x06, 0x00, 0x05}))},
            .expected_connects = {connected},
            .expected_stdout = linked_line},
        // A packet the socket lost may have been the one that ended the secure pairing.
        Pairing{.what = "sc_only_packets_lost",
                .sc_only = true,
                .air = {sc_request, sc_response, own_public_key},
                .losses = 1,
                .status = 0x05,
                .expected_stdout = legacy_line,
                .expected_refusal = true},
        Pairing{.what = "sc_only_losses_unknown",
                .sc_only = true,
                .air = {sc_request, sc_response, own_public_key},
                .losses_unknown = true,
                .status = 0x05,
                .expected_stdout = legacy_line,
                .expected_refusal = true},
        // A socket that cannot tell the directions tells nothing.
        Pairing{.what = "sc_only_without_directions",
                .sc_only = true,
                .direction_failure = ENOPROTOOPT,
                .status = 0x05,
                .expected_stdout = legacy_line,
                .expected_stderr = "Cannot watch the pairing: Protocol not available\n",
                .expected_refusal = true}),
    [](const ::testing::TestParamInfo<Pairing> &pairing) {
        return std::string(pairing.param.what);
    });

// Failed pairings of any devices that used the passkey: the third within ten minutes pauses
// pairing and says so once; a successful pairing ends the pause.
TEST_F(PairingTest, FailuresWithThePasskeyPausePairingUntilASuccess)
{
    script_node(kernel, Pairing{.status = 0x05});
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(pair_node(node(), guard));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(pairing_paused(guard));

    // Another device: the count is not per address.
    script_node(kernel, Pairing{.type = le_random, .status = 0x05});
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(pair_node(node(le_random), guard));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Pairing paused for 60 s: 3 pairings with the passkey failed within 10 minutes "
              "(a node with a wrong passkey, or someone guessing it)\n");
    EXPECT_TRUE(pairing_paused(guard));

    // Failures without the passkey do not count.
    script_node(kernel, Pairing{.passkey_requests = 0, .status = 0x04});
    guard_succeeded(guard);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(pair_node(node(), guard));
    EXPECT_FALSE(pairing_paused(guard));

    script_node(kernel, Pairing{.status = 0x05});
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(pair_node(node(), guard));
    EXPECT_FALSE(pair_node(node(), guard));
    script_node(kernel, Pairing{});
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(pair_node(node(), guard));
    ::testing::internal::GetCapturedStdout();
    script_node(kernel, Pairing{.status = 0x05});
    EXPECT_FALSE(pair_node(node(), guard));
    EXPECT_FALSE(pair_node(node(), guard));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "counted across a success";
    EXPECT_FALSE(pairing_paused(guard));
}

TEST_F(PairingTest, EachPairingReleasesThePreviousClient)
{
    for (const bool sc_only : {false, true}) {
        SCOPED_TRACE(sc_only ? "with legacy pairing refused" : "with legacy pairing");
        secure_connections_only = sc_only;
        script_node(kernel, Pairing{.air = {sc_request, sc_response, own_public_key}});
        ::testing::internal::CaptureStdout();
        connects.clear();
        pair_node(node(), guard);
        const std::string after_first = open_descriptors();
        pair_node(node(), guard);
        pair_node(node(), guard);
        const std::string now = open_descriptors();
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::count(now.begin(), now.end(), '\n'),
                  std::count(after_first.begin(), after_first.end(), '\n'))
            << "after the first pairing:\n"
            << after_first << "now:\n"
            << now;
        EXPECT_EQ(connects.size(), 3u);
    }
}

// The keys a pairing hands over: each kept when the kernel hints that it be stored (both sides
// bond), with every field as it came, the node's identity key too; another node's keys, and keys
// without the hint (no bonding), are not the pairing's to keep.
TEST_F(PairingTest, KeepsTheKeysThatThePairingHandsOver)
{
    constexpr uint16_t ev_new_ltk = 0x000A, ev_new_irk = 0x0018;
    auto ltk = [](uint8_t hint, const std::vector<uint8_t> &address, uint8_t central) {
        std::vector<uint8_t> e{hint};
        e.insert(e.end(), address.begin(), address.end());
        e.insert(e.end(), {le_public, 0x03, central, 16, 0x34, 0x12});
        for (uint8_t i = 0; i < 8; ++i)
            e.push_back(static_cast<uint8_t>(0xA0 + i));
        for (uint8_t i = 0; i < 16; ++i)
            e.push_back(static_cast<uint8_t>(central * 0x10 + i));
        return e;
    };
    std::vector<uint8_t> irk{0x01, 0, 0, 0, 0, 0, 0};
    irk.insert(irk.end(), node_bytes.begin(), node_bytes.end());
    irk.push_back(le_public);
    for (uint8_t i = 0; i < 16; ++i)
        irk.push_back(static_cast<uint8_t>(0x50 + i));
    const std::vector<uint8_t> other{0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    struct done_state {
        bool done = false;
        pairing_result result;
    } state;
    open_mgmt_channel();
    // The node's kernel hands the keys over just before the pairing's answer.
    kernel.on_packet([&](FakeKernel &k, const Packet &p) {
        if (p.code == OP_PAIR_DEVICE)
            k.later(1, [&k] {
                k.send_event(EV_USER_PASSKEY_REQUEST, 0,
                             node_bytes + std::vector<uint8_t>{le_public});
            });
        if (p.code == OP_USER_PASSKEY_REPLY)
            k.later(3, [&k, &ltk, &irk, &other] {
                k.send_event(ev_new_ltk, 0, ltk(1, node_bytes, 0));
                k.send_event(ev_new_ltk, 0, ltk(1, node_bytes, 1));
                k.send_event(ev_new_ltk, 0, ltk(0, node_bytes, 1)); // not to be stored
                k.send_event(ev_new_ltk, 0, ltk(1, other, 0));      // another node's
                k.send_event(ev_new_irk, 0, irk);
                k.complete(OP_PAIR_DEVICE, 0, 0, node_bytes + std::vector<uint8_t>{le_public});
            });
    });
    ASSERT_TRUE(pairing_start(
        mgmt_channel, node(), guard,
        [](const pairing_result &result, void *user_data) {
            auto *s = static_cast<done_state *>(user_data);
            s->done = true;
            s->result = result;
            mainloop_quit();
        },
        &state));
    mainloop_run();
    ASSERT_TRUE(state.done);
    EXPECT_EQ(state.result.outcome, pairing_outcome::paired);
    ASSERT_EQ(state.result.key_count, 3u);
    const bond_record &first = state.result.keys[0];
    EXPECT_EQ(first.kind, bond_kind::ltk);
    EXPECT_EQ(std::vector<uint8_t>(first.address, first.address + 6), node_bytes);
    EXPECT_EQ(first.type, address_type::le_public);
    EXPECT_EQ(first.key_type, 0x03);
    EXPECT_EQ(first.central, 0);
    EXPECT_EQ(first.encryption_size, 16);
    EXPECT_EQ(first.ediv, 0x1234);
    EXPECT_EQ(first.rand[0], 0xA0);
    EXPECT_EQ(first.rand[7], 0xA7);
    EXPECT_EQ(first.value[15], 0x0F);
    EXPECT_EQ(state.result.keys[1].central, 1);
    EXPECT_EQ(state.result.keys[1].value[0], 0x10);
    EXPECT_EQ(state.result.keys[2].kind, bond_kind::irk);
    EXPECT_EQ(state.result.keys[2].value[0], 0x50);
    EXPECT_TRUE(bond_record_authenticated(first));
}

TEST_F(PairingTest, PairingThatCannotQueueItsRequestReturnsAtOnce)
{
    script_node(kernel, Pairing{});
    ::testing::internal::CaptureStdout();
    pair_node(node(), guard);
    ::testing::internal::GetCapturedStdout();
    const std::string after_pairing = open_descriptors();
    kernel.received.clear();

    refused_packet_size = 6 + 8;            // the pair-device command
    EXPECT_FALSE(pair_node(node(), guard)); // would wait for a SIGINT if it ran the loop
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
