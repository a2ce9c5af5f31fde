// SPDX-License-Identifier: GPL-2.0-or-later
// Controller preparation and passkey pairing over the management channel. Each exchange opens
// a fresh client and runs the main loop once; the callbacks below end the run.
#include "auth/pairing.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>

#include "auth/credentials.h"
#include "auth/guard.h"
#include "auth/smp.h"
#include "common/address.h"
#include "common/byteorder.h"
#include "common/descriptor.h"
#include "common/ioctl_request.h"
#include "eventloop/io.h"
#include "eventloop/mainloop.h"
#include "link/lowpan.h"
#include "mgmt/mgmt.h"
#include "settings/settings.h"

struct mgmt *mgmt_channel = nullptr;
bool controller_ready = false;
bool powered_by_management = false;

namespace
{

inline constexpr uint8_t IO_CAPABILITY_KEYBOARD_ONLY = 0x02;

// Fixed fields that the callbacks read: the address at the start of the pair-device answer;
// address and address type in a passkey or confirmation request.
inline constexpr uint16_t passkey_request_length = 7;
inline constexpr uint16_t passkey_reply_length = 11;
inline constexpr uint16_t address_and_type_length = 7;

// Stands where a status text would be when a successful answer lacks the fields it must carry.
inline constexpr char short_answer_text[] = "<short answer>";

constexpr const char *status_texts[] = {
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

// The node that the current pairing run is for, and how the run went for it.
struct pairing_target {
    uint8_t address[address_bytes] = {}; // least significant byte first, as on the wire
    address_type type = address_type::le_public;
    bool passkey_given = false;  // its passkey request was answered with the passkey
    bool legacy_refused = false; // it offered only legacy pairing, which is refused
    bool no_passkey = false;     // it asked for a pairing without the passkey (Just Works)
    bool linked = false;         // paired with the passkey, and its connect request written
    bool unpaired = false;       // a key kept from an earlier pairing was dropped in this run
    // With legacy pairing refused: the controller's traffic both ways, and what the kernel's own
    // packets in it tell about the pairing method.
    int air = -1;
    smp_judge judge;
    pairing_guard *guard = nullptr; // the daemon's count of failed pairings
};
pairing_target current_pairing;

// Names handed as user data to the configuration callbacks, for their failure message.
char set_powered_name[] = "MGMT_OP_SET_POWERED";
char set_le_name[] = "MGMT_OP_SET_LE";
char set_ssp_name[] = "MGMT_OP_SET_SSP";
char set_secure_conn_name[] = "MGMT_OP_SET_SECURE_CONN";
char set_io_capability_name[] = "MGMT_OP_SET_IO_CAPABILITY";

void *index_data(uint16_t index)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(index));
}

unsigned int data_index(void *user_data)
{
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(user_data));
}

// The number that the passkey's digits spell; leading zeros carry no value.
uint32_t passkey_value()
{
    uint32_t value = 0;
    for (size_t i = 0; i < node_passkey_digits; ++i) {
        const char c = node_passkey[i];
        if (c < '0' || c > '9')
            break;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value;
}

// Whether the controller has a connection (a link, or one being made). Any raw HCI socket can
// ask; when it cannot be asked, it counts as carrying one.
bool controller_carries_links()
{
    const descriptor sock(socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, BTPROTO_HCI));
    alignas(hci_conn_list_req)
        uint8_t query[sizeof(hci_conn_list_req) + sizeof(hci_conn_info)] = {};
    auto *list = reinterpret_cast<hci_conn_list_req *>(query);
    list->dev_id = controller_index();
    list->conn_num = 1;
    return sock.get() < 0 ||
           ioctl(sock.get(), static_cast<ioctl_request>(HCIGETCONNLIST), list) < 0 ||
           list->conn_num > 0;
}

void config_command_complete(uint8_t status, uint16_t, const void *, void *user_data)
{
    if (status == MGMT_STATUS_SUCCESS)
        return;
    std::fprintf(stderr, "Configuration command %s failed - reason: %s\n",
                 static_cast<const char *>(user_data), mgmt_status_text(status));
    mainloop_quit();
}

// A power-off of this preparation may still be closing the device when its answer has come:
// the kernel (6.12, busy) then answers the power-on written after it with success but not
// powered, and closes the device after that. The power-on is written again a little later, a
// few times, before the controller counts as not powered.
inline constexpr int power_on_attempts = 10;
inline constexpr long power_on_pause_ns = 50'000'000;
bool powered_off_here = false;
int power_on_tries = 0;
descriptor power_on_timer{-1};

void power_on_complete(uint8_t status, uint16_t length, const void *param, void *user_data);

void send_power_on(uint16_t index)
{
    const uint8_t on = 0x01;
    ++power_on_tries;
    mgmt_send(mgmt_channel, MGMT_OP_SET_POWERED, index, 1, &on, power_on_complete,
              index_data(index), nullptr);
}

void power_on_pause_over(int fd, uint32_t, void *user_data)
{
    uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t n = read(fd, &expirations, sizeof expirations);
    mainloop_remove_fd(fd);
    power_on_timer.reset();
    send_power_on(static_cast<uint16_t>(data_index(user_data)));
}

bool power_on_later(unsigned int index)
{
    if (!powered_off_here || power_on_tries >= power_on_attempts)
        return false;
    power_on_timer.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    const itimerspec pause{{0, 0}, {0, power_on_pause_ns}};
    if (power_on_timer.get() < 0 || timerfd_settime(power_on_timer.get(), 0, &pause, nullptr) < 0 ||
        mainloop_add_fd(power_on_timer.get(), EPOLLIN, power_on_pause_over,
                        index_data(static_cast<uint16_t>(index)), nullptr) < 0) {
        power_on_timer.reset();
        return false;
    }
    return true;
}

void power_on_complete(uint8_t status, uint16_t length, const void *param, void *user_data)
{
    const unsigned int index = data_index(user_data);
    if (status != MGMT_STATUS_SUCCESS)
        std::fprintf(stderr, "Powering on for index %u failed: %s\n", index,
                     mgmt_status_text(status));
    else if (param == nullptr || length < mgmt_settings_length)
        std::fprintf(stderr, "Powering on for index %u failed: %s\n", index, short_answer_text);
    else if ((get_le32(static_cast<const uint8_t *>(param)) & MGMT_SETTING_POWERED) == 0) {
        if (power_on_later(index))
            return;
        std::fputs("Controller is not powered\n", stderr);
    } else
        controller_ready = powered_by_management = true;
    mainloop_quit();
}

void read_info_complete(uint8_t status, uint16_t length, const void *param, void *user_data)
{
    const unsigned int index = data_index(user_data);
    if (status != MGMT_STATUS_SUCCESS) {
        std::fprintf(stderr, "Reading info for index %u failed: %s\n", index,
                     mgmt_status_text(status));
        mainloop_quit();
        return;
    }
    if (param == nullptr || length < mgmt_info_min_length) {
        std::fprintf(stderr, "Reading info for index %u failed: %s\n", index, short_answer_text);
        mainloop_quit();
        return;
    }
    const auto *info = static_cast<const uint8_t *>(param);
    const uint32_t supported = get_le32(info + mgmt_info_supported_offset);
    const uint32_t current = get_le32(info + mgmt_info_current_offset);
    if ((supported & MGMT_SETTING_LE) == 0) {
        std::fputs("Low Energy support missing\n", stderr);
        mainloop_quit();
        return;
    }
    const bool secure_connections = (supported & MGMT_SETTING_SECURE_CONN) != 0;
    if (!secure_connections && secure_connections_only) {
        std::fputs("Secure Connections support missing: legacy pairing cannot be refused\n",
                   stderr);
        mainloop_quit();
        return;
    }
    if (!secure_connections)
        std::fputs("Secure Connections support missing: nodes pair with legacy pairing\n", stderr);

    // Every setting here can be changed while the controller is powered, without touching its
    // links, so a restart keeps every node linked. But a controller that was brought up outside
    // the management channel (hciconfig up) does not pair until the management channel has
    // powered it on once, and nothing tells such a controller apart: when it carries no link,
    // and so nothing is lost, it is powered off first, unless this process powered it on. Only what
    // differs is changed; the kernel tells the state of every setting but Secure Connections (on
    // and "only" look alike), which is set each time. The client copies parameters when it queues.
    // The commands are written one at a time, each after the previous answer, and a failure ends
    // the run before the next one goes out.
    const auto on_index = static_cast<uint16_t>(index);
    auto queue = [on_index](uint16_t opcode, uint8_t value, char *name) {
        mgmt_send(mgmt_channel, opcode, on_index, 1, &value, config_command_complete, name,
                  nullptr);
    };
    powered_off_here = (current & MGMT_SETTING_POWERED) != 0 && !powered_by_management &&
                       !controller_carries_links();
    power_on_tries = 0;
    if (powered_off_here)
        queue(MGMT_OP_SET_POWERED, 0x00, set_powered_name);
    if ((current & MGMT_SETTING_LE) == 0)
        queue(MGMT_OP_SET_LE, 0x01, set_le_name);
    if (secure_connections) {
        // A controller that also speaks BR/EDR refuses Secure Connections (Rejected) while
        // Secure Simple Pairing is off, and the kernel leaves that off until asked.
        if ((current & MGMT_SETTING_BREDR) != 0 && (supported & MGMT_SETTING_SSP) != 0 &&
            (current & MGMT_SETTING_SSP) == 0)
            queue(MGMT_OP_SET_SSP, 0x01, set_ssp_name);
        // Mode 1, never 2: the kernel's Secure Connections Only mode also fails every LE Secure
        // Connections pairing once the link is encrypted. Legacy pairing is refused here
        // instead, before the passkey is used (see passkey_request_event).
        queue(MGMT_OP_SET_SECURE_CONN, 0x01, set_secure_conn_name);
    }
    queue(MGMT_OP_SET_IO_CAPABILITY, IO_CAPABILITY_KEYBOARD_ONLY, set_io_capability_name);
    // Answered at once, with nothing changed, when the controller is already powered.
    send_power_on(on_index);
}

int64_t now_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// The connection handle of the LE link to the node, asked on the watching socket: the request
// (address, link type) with room for one connection's information after it.
std::optional<uint16_t> link_handle(int fd, const uint8_t *address)
{
    constexpr uint8_t le_link = 0x80; // the kernel's link type of LE connections
    alignas(hci_conn_info_req)
        uint8_t query[sizeof(hci_conn_info_req) + sizeof(hci_conn_info)] = {};
    auto *request = reinterpret_cast<hci_conn_info_req *>(query);
    std::memcpy(&request->bdaddr, address, address_bytes);
    request->type = le_link;
    if (ioctl(fd, static_cast<ioctl_request>(HCIGETCONNINFO), request) < 0)
        return std::nullopt;
    return request->conn_info[0].handle;
}

// Reads whatever the watching socket has, each packet with the direction the kernel gives it,
// and then how many packets the socket lost so far. After a loss the judge needs the socket read
// to its end once more before it judges again; a few rounds are tried.
void read_air(pairing_target &target)
{
    uint8_t packet[HCI_MAX_FRAME_SIZE];
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))];
    for (int round = 0; round < 3; ++round) {
        bool read_to_the_end = false;
        for (;;) {
            iovec data{packet, sizeof packet};
            msghdr message{};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(target.air, &message, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                read_to_the_end = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                break;
            }
            // The kernel's HCI_CMSG_DIR: nonzero for what the controller received. Without it,
            // the packet counts as the peer's.
            auto direction = air_direction::incoming;
            for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
                if (c->cmsg_level == SOL_HCI && c->cmsg_type == HCI_CMSG_DIR &&
                    c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                    int incoming = 1;
                    std::memcpy(&incoming, CMSG_DATA(c), sizeof incoming);
                    if (incoming == 0)
                        direction = air_direction::outgoing;
                }
            smp_judge_packet(target.judge, direction,
                             std::span<const uint8_t>(packet, static_cast<size_t>(n)));
        }
        // The socket counts what it dropped for want of room (SK_MEMINFO_DROPS).
        std::optional<uint32_t> losses;
        uint32_t meminfo[SK_MEMINFO_VARS] = {};
        socklen_t length = sizeof meminfo;
        if (read_to_the_end &&
            getsockopt(target.air, SOL_SOCKET, SO_MEMINFO, meminfo, &length) == 0 &&
            length > SK_MEMINFO_DROPS * sizeof meminfo[0])
            losses = meminfo[SK_MEMINFO_DROPS];
        if (smp_judge_caught_up(target.judge, losses))
            return;
    }
}

bool air_readable(io *, void *user_data)
{
    read_air(*static_cast<pairing_target *>(user_data));
    return true;
}

// A raw socket on the controller that sees the ACL data both ways, each packet with its
// direction: the kernel's own pairing PDUs come through it before it asks for the passkey. -1
// when it cannot be had; the pairing is then not shown to use Secure Connections and the passkey
// is not given. It lives for one pairing, so that a packet it lost counts against that one only.
int open_air()
{
    const int fd = hci_open_dev(dev_id);
    if (fd < 0) {
        std::perror("Cannot watch the pairing");
        return -1;
    }
    const int on = 1;
    if (setsockopt(fd, SOL_HCI, HCI_DATA_DIR, &on, sizeof on) < 0) {
        std::perror("Cannot watch the pairing");
        close(fd);
        return -1;
    }
    // Without the filter the socket also gets every event, which the judge passes over.
    hci_filter filter;
    hci_filter_clear(&filter);
    hci_filter_set_ptype(HCI_ACLDATA_PKT, &filter);
    setsockopt(fd, SOL_HCI, HCI_FILTER, &filter, sizeof filter);
    // Room for the linked nodes' traffic between two reads.
    const int room = 256 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// With legacy pairing refused: true only when the kernel is seen to pair the node with Secure
// Connections, in which the passkey is proved one bit at a time instead of being the key.
bool pairing_is_secure(pairing_target &target)
{
    if (target.air < 0)
        return false;
    read_air(target);
    const std::optional<uint16_t> handle = link_handle(target.air, target.address);
    return handle && smp_judge_secure(target.judge, *handle);
}

void passkey_request_event(uint16_t index, uint16_t length, const void *param, void *user_data)
{
    // Without the address there is nothing to answer; the kernel's own pairing timeout then ends
    // the pairing with a failure.
    if (param == nullptr || length < passkey_request_length)
        return;
    auto *target = static_cast<pairing_target *>(user_data);
    const auto *request = static_cast<const uint8_t *>(param);
    // Every device that asks during this run would otherwise learn the network's passkey (or,
    // with Secure Connections, get to test its guesses).
    if (std::memcmp(request, target->address, address_bytes) != 0 ||
        request[address_bytes] != mgmt_address_type(target->type)) {
        mgmt_reply(mgmt_channel, MGMT_OP_USER_PASSKEY_NEG_REPLY, index, passkey_request_length,
                   param, nullptr, nullptr, nullptr);
        return;
    }
    // In legacy pairing the passkey is the temporary key: whoever records the exchange finds it
    // among 10^6 values at once.
    if (secure_connections_only && !pairing_is_secure(*target)) {
        target->legacy_refused = true;
        mgmt_reply(mgmt_channel, MGMT_OP_USER_PASSKEY_NEG_REPLY, index, passkey_request_length,
                   param, nullptr, nullptr, nullptr);
        return;
    }
    uint8_t reply[passkey_reply_length];
    std::memcpy(reply, param, passkey_request_length);
    put_le32(reply + passkey_request_length, passkey_value());
    target->passkey_given = true;
    mgmt_reply(mgmt_channel, MGMT_OP_USER_PASSKEY_REPLY, index, passkey_reply_length, reply,
               nullptr, nullptr, nullptr);
}

// The kernel asks to confirm a pairing without a passkey (Just Works: the node can neither
// enter nor show one). Anyone could pair that way: refused, for every device.
void confirm_request_event(uint16_t index, uint16_t length, const void *param, void *user_data)
{
    if (param == nullptr || length < address_and_type_length)
        return;
    auto *target = static_cast<pairing_target *>(user_data);
    const auto *request = static_cast<const uint8_t *>(param);
    if (std::memcmp(request, target->address, address_bytes) == 0 &&
        request[address_bytes] == mgmt_address_type(target->type))
        target->no_passkey = true;
    mgmt_reply(mgmt_channel, MGMT_OP_USER_CONFIRM_NEG_REPLY, index, address_and_type_length, param,
               nullptr, nullptr, nullptr);
}

void disconnect_complete(uint8_t, uint16_t, const void *, void *)
{
    mainloop_quit();
}

// A pairing in which the passkey was given failed: it counts against everyone.
void note_failure(pairing_guard &guard)
{
    const int64_t pause = guard_failed(guard, now_seconds());
    if (pause != 0)
        std::fprintf(stderr,
                     "Pairing paused for %lld s: %u pairings with the passkey failed within %lld "
                     "minutes (someone may be guessing it)\n",
                     static_cast<long long>(pause), guard_failures_allowed,
                     static_cast<long long>(guard_window / 60));
}

// Address, address type, and a flag or the IO capability, as Pair Device and Unpair Device take
// them.
void node_request(const pairing_target &target, uint8_t last, uint8_t (&request)[address_bytes + 2])
{
    std::memcpy(request, target.address, address_bytes);
    request[address_bytes] = mgmt_address_type(target.type);
    request[address_bytes + 1] = last;
}

void pair_device_complete(uint8_t status, uint16_t length, const void *param, void *user_data);

unsigned int send_pair_device(pairing_target &target)
{
    uint8_t request[address_bytes + 2];
    node_request(target, IO_CAPABILITY_KEYBOARD_ONLY, request);
    return mgmt_send(mgmt_channel, MGMT_OP_PAIR_DEVICE, controller_index(), sizeof request, request,
                     pair_device_complete, &target, nullptr);
}

void pair_device_complete(uint8_t status, uint16_t length, const void *param, void *user_data)
{
    auto *target = static_cast<pairing_target *>(user_data);
    const std::span<const uint8_t, address_bytes> bytes(target->address, address_bytes);
    const node_address node{format_address(bytes), target->type};
    // The kernel keeps the key of a Secure Connections pairing and answers Already Paired from
    // then on, however long ago that pairing was: the key goes, with any link it encrypts, and
    // the node pairs again, with this passkey.
    if (status == MGMT_STATUS_ALREADY_PAIRED && !target->unpaired) {
        target->unpaired = true;
        uint8_t request[address_bytes + 2];
        node_request(*target, 0x01 /* disconnect */, request);
        mgmt_send(mgmt_channel, MGMT_OP_UNPAIR_DEVICE, controller_index(), sizeof request, request,
                  nullptr, nullptr, nullptr);
        if (send_pair_device(*target) != 0)
            return; // its answer comes here again
    }
    // An answer without the address names no node to connect: a failed pairing like any other.
    const bool paired =
        status == MGMT_STATUS_SUCCESS && param != nullptr && length >= address_bytes;
    const uint8_t type = mgmt_address_type(target->type);
    if (paired && target->passkey_given) {
        guard_succeeded(*target->guard);
        guard_proven(*target->guard, bytes, type);
        target->linked = connect_and_report(node);
    } else if (paired && guard_knows(*target->guard, bytes, type)) {
        // Done at once over the link that this node's pairing with the passkey left encrypted.
        target->linked = connect_and_report(node);
    } else if (paired) {
        // Encrypted without the passkey that this process knows of (a link that something else
        // made, or a kernel that let Just Works through): not proof of the network's passkey.
        // The link is dropped, so that the node's next pairing uses the passkey.
        std::printf("Device %s paired without the passkey: not linked\n", node.address.c_str());
        uint8_t request[address_bytes + 2];
        node_request(*target, 0, request);
        if (mgmt_send(mgmt_channel, MGMT_OP_DISCONNECT, controller_index(), address_and_type_length,
                      request, disconnect_complete, nullptr, nullptr) != 0)
            return; // its answer ends the run
    } else if (target->legacy_refused) {
        std::printf("Device %s offers only legacy pairing: refused\n", node.address.c_str());
    } else if (target->no_passkey) {
        std::printf("Device %s cannot take a passkey: refused\n", node.address.c_str());
    } else if (target->passkey_given) {
        note_failure(*target->guard);
    }
    mainloop_quit();
}

} // namespace

const char *mgmt_status_text(uint8_t status)
{
    if (status < std::size(status_texts))
        return status_texts[status];
    return "<unknown status>";
}

void open_mgmt_channel()
{
    // The previous client's watch left the loop when its run ended: releasing it only runs
    // destroy callbacks and closes its socket.
    if (mgmt_channel != nullptr) {
        mgmt_unref(mgmt_channel);
        mgmt_channel = nullptr;
    }
    mainloop_init();
    mgmt_channel = mgmt_new_default();
    if (mgmt_channel == nullptr) {
        std::fputs("Failed to open management socket\n", stderr);
        std::exit(EXIT_FAILURE);
    }
}

void prepare_controller()
{
    open_mgmt_channel();
    const uint16_t index = controller_index();
    if (mgmt_send(mgmt_channel, MGMT_OP_READ_INFO, index, 0, nullptr, read_info_complete,
                  index_data(index), nullptr) == 0) {
        std::fputs("Failed to read index list\n", stderr);
        std::exit(EXIT_FAILURE);
    }
    mainloop_run();
    if (!controller_ready) {
        std::perror("Could not initialize authentication");
        std::exit(EXIT_FAILURE);
    }
}

bool pairing_paused(const pairing_guard &guard)
{
    return guard_holds(guard, now_seconds());
}

bool pair_node(const node_address &node, pairing_guard &guard)
{
    open_mgmt_channel();
    const uint16_t index = controller_index();
    current_pairing = {};
    parse_address(node.address.view(), current_pairing.address);
    current_pairing.type = node.type;
    current_pairing.guard = &guard;
    // Opened before the pair request, so that it sees the first pairing PDU.
    descriptor air(secure_connections_only ? open_air() : -1);
    current_pairing.air = air.get();
    io *air_watch = air.get() >= 0 ? io_new(air.get()) : nullptr;
    io_set_read_handler(air_watch, air_readable, &current_pairing, nullptr);
    mgmt_register(mgmt_channel, MGMT_EV_USER_PASSKEY_REQUEST, index, passkey_request_event,
                  &current_pairing, nullptr);
    mgmt_register(mgmt_channel, MGMT_EV_USER_CONFIRM_REQUEST, index, confirm_request_event,
                  &current_pairing, nullptr);
    // Only the pair-device answer ends the run, so without a queued request the run would wait
    // for a SIGINT. Quit first: the run then only tears the watch and the epoll instance down.
    if (send_pair_device(current_pairing) == 0)
        mainloop_quit();
    mainloop_run();
    io_destroy(air_watch);
    current_pairing.air = -1;
    return current_pairing.linked;
}
