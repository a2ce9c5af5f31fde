// SPDX-License-Identifier: GPL-2.0-or-later
// Passkey pairing over the management channel: one pairing at a time, on a client of the
// running main loop. The callbacks below end it; pair_node wraps one pairing in an exchange of
// its own.
#include "auth/pairing.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
#include "eventloop/timer.h"
#include "link/lowpan.h"
#include "mgmt/mgmt.h"
#include "settings/settings.h"

namespace
{

// Fixed fields that the callbacks read: the address at the start of the pair-device answer;
// address and address type in a passkey or confirmation request.
inline constexpr uint16_t passkey_request_length = 7;
inline constexpr uint16_t passkey_reply_length = 11;
inline constexpr uint16_t address_and_type_length = 7;
// New Long Term Key: store hint, then address 6, address type, key type, central, encryption
// size, diversifier 2, random number 8, value 16. New Identity Resolving Key: store hint, the
// random address it resolves 6, then address 6, address type, value 16.
inline constexpr uint16_t new_ltk_length = 1 + 36;
inline constexpr uint16_t new_irk_length = 1 + 6 + 23;

// The node that the current pairing is for, and how it goes.
struct pairing_target {
    uint8_t address[address_bytes] = {}; // least significant byte first, as on the wire
    address_type type = address_type::le_public;
    // Its identity, once the kernel has said that the address above resolves to it.
    uint8_t identity[address_bytes] = {};
    bool has_identity = false;
    bool passkey_given = false;  // its passkey request was answered with the passkey
    bool legacy_refused = false; // it offered only legacy pairing, which is refused
    bool no_passkey = false;     // it asked for a pairing without the passkey (Just Works)
    bool unpaired = false;       // a key kept from an earlier pairing was dropped in this run
    bool timed_out = false;      // cancelled for want of an answer
    // With legacy pairing refused: what the kernel's own packets in the controller's traffic
    // (air_socket, both ways) tell about the pairing method.
    smp_judge judge;
    pairing_guard *guard = nullptr; // the daemon's count of failed pairings

    bool active = false;
    struct mgmt *client = nullptr;
    pairing_done_func done = nullptr;
    void *user_data = nullptr;
    unsigned request = 0; // the Pair Device awaiting its answer
    unsigned subscriptions[4] = {};
    // Both closed by release(): the record is set afresh for every pairing.
    int air_socket = -1;
    io *air_watch = nullptr;
    int timer = -1;
    bool timer_watched = false;
    pairing_result result;
};
pairing_target current_pairing;

int64_t now_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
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

bool is_target(const pairing_target &target, const uint8_t *address, uint8_t type)
{
    return (std::memcmp(address, target.address, address_bytes) == 0 &&
            type == mgmt_address_type(target.type)) ||
           (target.has_identity && std::memcmp(address, target.identity, address_bytes) == 0);
}

node_address target_node(const pairing_target &target)
{
    const std::span<const uint8_t, address_bytes> bytes(target.address, address_bytes);
    return node_address{format_address(bytes), target.type};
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
            const ssize_t n = recvmsg(target.air_socket, &message, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                read_to_the_end = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                break;
            }
            // The kernel's HCI_CMSG_DIR: nonzero for what the controller received. Without it,
            // the packet counts as the peer's.
            auto direction = air_direction::incoming;
            // musl's CMSG_NXTHDR compares a size with a pointer difference.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
            for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
                if (c->cmsg_level == SOL_HCI && c->cmsg_type == HCI_CMSG_DIR &&
                    c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                    int incoming = 1;
                    std::memcpy(&incoming, CMSG_DATA(c), sizeof incoming);
                    if (incoming == 0)
                        direction = air_direction::outgoing;
                }
#pragma GCC diagnostic pop
            smp_judge_packet(target.judge, direction,
                             std::span<const uint8_t>(packet, static_cast<size_t>(n)));
        }
        // The socket counts what it dropped for want of room (SK_MEMINFO_DROPS).
        std::optional<uint32_t> losses;
        uint32_t meminfo[SK_MEMINFO_VARS] = {};
        socklen_t length = sizeof meminfo;
        if (read_to_the_end &&
            getsockopt(target.air_socket, SOL_SOCKET, SO_MEMINFO, meminfo, &length) == 0 &&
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
    if (target.air_socket < 0)
        return false;
    read_air(target);
    const std::optional<uint16_t> handle = link_handle(target.air_socket, target.address);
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
    // Every device that asks during this pairing would otherwise learn the network's passkey (or,
    // with Secure Connections, get to test its guesses).
    if (std::memcmp(request, target->address, address_bytes) != 0 ||
        request[address_bytes] != mgmt_address_type(target->type)) {
        mgmt_reply(target->client, MGMT_OP_USER_PASSKEY_NEG_REPLY, index, passkey_request_length,
                   param, nullptr, nullptr, nullptr);
        return;
    }
    // In legacy pairing the passkey is the temporary key: whoever records the exchange finds it
    // among 10^6 values at once.
    if (secure_connections_only && !pairing_is_secure(*target)) {
        target->legacy_refused = true;
        mgmt_reply(target->client, MGMT_OP_USER_PASSKEY_NEG_REPLY, index, passkey_request_length,
                   param, nullptr, nullptr, nullptr);
        return;
    }
    uint8_t reply[passkey_reply_length];
    std::memcpy(reply, param, passkey_request_length);
    put_le32(reply + passkey_request_length, passkey_value());
    target->passkey_given = true;
    mgmt_reply(target->client, MGMT_OP_USER_PASSKEY_REPLY, index, passkey_reply_length, reply,
               nullptr, nullptr, nullptr);
    // The node answered: from here on the limit is on the pairing's end.
    if (target->timer >= 0)
        timer_arm(target->timer, pairing_answer_limit_ms);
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
    mgmt_reply(target->client, MGMT_OP_USER_CONFIRM_NEG_REPLY, index, address_and_type_length,
               param, nullptr, nullptr, nullptr);
}

void keep_key(pairing_target &target, const bond_record &key)
{
    pairing_result &result = target.result;
    // A later key of the same kind and role for the node replaces the earlier one.
    for (std::size_t i = 0; i < result.key_count; ++i) {
        bond_record &kept = result.keys[i];
        if (kept.kind == key.kind && kept.central == key.central) {
            kept = key;
            return;
        }
    }
    if (result.key_count < pairing_keys_kept)
        result.keys[result.key_count++] = key;
}

void new_irk_event(uint16_t, uint16_t length, const void *param, void *user_data)
{
    auto *target = static_cast<pairing_target *>(user_data);
    if (param == nullptr || length < new_irk_length)
        return;
    const auto *bytes = static_cast<const uint8_t *>(param);
    const uint8_t *random = bytes + 1;
    const uint8_t *identity = bytes + 7;
    // The random address the node paired under, or its identity itself (a zero random address).
    static constexpr uint8_t none[address_bytes] = {};
    const bool ours =
        std::memcmp(random, target->address, address_bytes) == 0 ||
        (std::memcmp(random, none, address_bytes) == 0 && is_target(*target, identity, bytes[13]));
    if (!ours)
        return;
    std::memcpy(target->identity, identity, address_bytes);
    target->has_identity = true;
    if (bytes[0] == 0)
        return; // not to be kept
    const std::optional<address_type> type = address_type_from_mgmt(bytes[13]);
    if (!type)
        return;
    bond_record key;
    key.kind = bond_kind::irk;
    std::memcpy(key.address, identity, address_bytes);
    key.type = *type;
    std::memcpy(key.value, bytes + 14, sizeof key.value);
    keep_key(*target, key);
}

void new_ltk_event(uint16_t, uint16_t length, const void *param, void *user_data)
{
    auto *target = static_cast<pairing_target *>(user_data);
    if (param == nullptr || length < new_ltk_length)
        return;
    const auto *bytes = static_cast<const uint8_t *>(param);
    if (bytes[0] == 0 || !is_target(*target, bytes + 1, bytes[7]))
        return; // not to be kept (no bonding), or another node's
    const std::optional<address_type> type = address_type_from_mgmt(bytes[7]);
    if (!type)
        return;
    bond_record key;
    key.kind = bond_kind::ltk;
    std::memcpy(key.address, bytes + 1, address_bytes);
    key.type = *type;
    key.key_type = bytes[8];
    key.central = bytes[9];
    key.encryption_size = bytes[10];
    key.ediv = get_le16(bytes + 11);
    std::memcpy(key.rand, bytes + 13, sizeof key.rand);
    std::memcpy(key.value, bytes + 21, sizeof key.value);
    keep_key(*target, key);
}

// A pairing in which the passkey was given failed: it counts against everyone.
void note_failure(pairing_guard &guard)
{
    const int64_t pause = guard_failed(guard, now_seconds());
    if (pause != 0)
        std::fprintf(stderr,
                     "Pairing paused for %lld s: %u pairings with the passkey failed within %lld "
                     "minutes (a node with a wrong passkey, or someone guessing it)\n",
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

void release(pairing_target &target)
{
    for (unsigned &id : target.subscriptions) {
        mgmt_unregister(target.client, id);
        id = 0;
    }
    if (target.timer_watched)
        mainloop_remove_fd(target.timer);
    target.timer_watched = false;
    if (target.timer >= 0)
        close(target.timer);
    target.timer = -1;
    io_destroy(target.air_watch);
    target.air_watch = nullptr;
    if (target.air_socket >= 0)
        close(target.air_socket);
    target.air_socket = -1;
    target.active = false;
}

void finish(pairing_target &target, pairing_outcome outcome, uint8_t status)
{
    target.result.outcome = outcome;
    target.result.status = status;
    target.request = 0;
    release(target);
    if (target.done != nullptr)
        target.done(target.result, target.user_data);
}

void disconnect_complete(uint8_t, uint16_t, const void *, void *user_data)
{
    finish(*static_cast<pairing_target *>(user_data), pairing_outcome::unproven, 0);
}

void pair_device_complete(uint8_t status, uint16_t length, const void *param, void *user_data);

unsigned int send_pair_device(pairing_target &target)
{
    uint8_t request[address_bytes + 2];
    node_request(target, IO_CAPABILITY_KEYBOARD_ONLY, request);
    target.request = mgmt_send(target.client, MGMT_OP_PAIR_DEVICE, controller_index(),
                               sizeof request, request, pair_device_complete, &target, nullptr);
    return target.request;
}

// The reason a failed pairing gives, in the owner's words.
const char *failure_reason(const pairing_target &target, uint8_t status)
{
    if (target.passkey_given && status == MGMT_STATUS_AUTH_FAILED)
        return "wrong passkey";
    switch (status) {
    case MGMT_STATUS_TIMEOUT:
    case MGMT_STATUS_CONNECT_FAILED:
    case MGMT_STATUS_DISCONNECTED:
        return "no answer";
    default:
        return mgmt_status_text(status);
    }
}

void pair_device_complete(uint8_t status, uint16_t length, const void *param, void *user_data)
{
    auto *target = static_cast<pairing_target *>(user_data);
    target->request = 0;
    const node_address node = target_node(*target);
    // The kernel keeps the key of a Secure Connections pairing and answers Already Paired from
    // then on, however long ago that pairing was: the key goes, with any link it encrypts, and
    // the node pairs again, with this passkey.
    if (status == MGMT_STATUS_ALREADY_PAIRED && !target->unpaired) {
        target->unpaired = true;
        uint8_t request[address_bytes + 2];
        node_request(*target, 0x01 /* disconnect */, request);
        mgmt_send(target->client, MGMT_OP_UNPAIR_DEVICE, controller_index(), sizeof request,
                  request, nullptr, nullptr, nullptr);
        if (send_pair_device(*target) != 0)
            return; // its answer comes here again
    }
    // An answer without the address names no node to connect: a failed pairing like any other.
    const bool paired =
        status == MGMT_STATUS_SUCCESS && param != nullptr && length >= address_bytes;
    const std::span<const uint8_t, address_bytes> bytes(target->address, address_bytes);
    const uint8_t type = mgmt_address_type(target->type);
    target->result.node = node;
    if (paired && length >= address_and_type_length) {
        // The identity the kernel answered with (a node that resolved to one).
        const auto *answer = static_cast<const uint8_t *>(param);
        if (const std::optional<address_type> kind = address_type_from_mgmt(answer[address_bytes]))
            target->result.node = node_address{
                format_address(std::span<const uint8_t, address_bytes>(answer, address_bytes)),
                *kind};
    }
    if (paired && target->passkey_given) {
        guard_succeeded(*target->guard);
        guard_proven(*target->guard, bytes, type);
        finish(*target, pairing_outcome::paired, status);
        return;
    }
    if (paired && guard_knows(*target->guard, bytes, type)) {
        // Done at once over the link that this node's pairing with the passkey left encrypted.
        target->result.key_count = 0;
        finish(*target, pairing_outcome::paired_before, status);
        return;
    }
    target->result.key_count = 0;
    if (paired) {
        // Encrypted without the passkey that this process knows of (a link that something else
        // made, or a kernel that let Just Works through): not proof of the network's passkey.
        // The link is dropped, so that the node's next pairing uses the passkey.
        std::printf("Device %s paired without the passkey: not linked\n", node.address.c_str());
        uint8_t request[address_bytes + 2];
        node_request(*target, 0, request);
        if (mgmt_send(target->client, MGMT_OP_DISCONNECT, controller_index(),
                      address_and_type_length, request, disconnect_complete, target, nullptr) != 0)
            return; // its answer ends the pairing
        finish(*target, pairing_outcome::unproven, status);
        return;
    }
    const bool short_answer = status == MGMT_STATUS_SUCCESS; // a success without the address
    if (short_answer)
        status = MGMT_STATUS_FAILED;
    pairing_outcome outcome = pairing_outcome::failed;
    if (target->legacy_refused) {
        std::printf("Device %s offers only legacy pairing: refused\n", node.address.c_str());
        outcome = pairing_outcome::legacy_refused;
    } else if (target->no_passkey) {
        std::printf("Device %s cannot take a passkey: refused\n", node.address.c_str());
        outcome = pairing_outcome::no_passkey;
    } else if (target->timed_out) {
        std::printf("Device %s pairing cancelled: no answer within %ld s\n", node.address.c_str(),
                    pairing_answer_limit_ms / 1000);
        outcome = pairing_outcome::no_answer;
    } else {
        const char *reason = short_answer ? "<short answer>" : failure_reason(*target, status);
        std::printf("Device %s pairing failed: %s\n", node.address.c_str(), reason);
        if (target->passkey_given && status == MGMT_STATUS_AUTH_FAILED)
            outcome = pairing_outcome::wrong_passkey;
        else if (std::strcmp(reason, "no answer") == 0)
            outcome = pairing_outcome::no_answer;
    }
    // Only a failure with the passkey tells anything about it; the count says so when it pauses.
    if (target->passkey_given)
        note_failure(*target->guard);
    finish(*target, outcome, status);
}

// Asks the kernel to give up the pairing with the node; its answer to the pair request says so.
void send_cancel(const pairing_target &target)
{
    uint8_t request[address_bytes + 2];
    node_request(target, 0, request);
    mgmt_send_immediate(target.client, MGMT_OP_CANCEL_PAIR_DEVICE, controller_index(),
                        address_and_type_length, request, nullptr, nullptr, nullptr);
}

// The node took too long: the kernel is asked to give up, and answers the pair request with
// the cancellation. Should that answer not come either, the pairing ends without it.
void limit_reached(int fd, uint32_t, void *user_data)
{
    auto *target = static_cast<pairing_target *>(user_data);
    if (timer_drain(fd) == 0)
        return;
    if (target->timed_out) {
        mgmt_cancel(target->client, target->request);
        std::printf("Device %s pairing cancelled: no answer within %ld s\n",
                    target_node(*target).address.c_str(), pairing_answer_limit_ms / 1000);
        finish(*target, pairing_outcome::no_answer, MGMT_STATUS_TIMEOUT);
        return;
    }
    target->timed_out = true;
    send_cancel(*target);
    timer_arm(target->timer, pairing_answer_limit_ms);
}

void pair_node_done(const pairing_result &, void *)
{
    mainloop_quit();
}

} // namespace

bool pairing_paused(const pairing_guard &guard)
{
    return guard_holds(guard, now_seconds());
}

int64_t pairing_pause_left(const pairing_guard &guard)
{
    const int64_t left = guard.resume_at - now_seconds();
    return pairing_paused(guard) && left > 0 ? left : 0;
}

bool pairing_running()
{
    return current_pairing.active;
}

const node_address *pairing_node()
{
    if (!current_pairing.active)
        return nullptr;
    static node_address node;
    node = target_node(current_pairing);
    return &node;
}

void pairing_abandon()
{
    pairing_target &target = current_pairing;
    if (!target.active)
        return;
    // Within a run the kernel is asked to cancel it; after one, the client can write no more,
    // and whoever ended the run asks in an exchange of its own.
    if (target.request != 0) {
        mgmt_cancel(target.client, target.request);
        send_cancel(target);
    }
    target.request = 0;
    release(target);
}

bool pairing_start(struct mgmt *client, const node_address &node, pairing_guard &guard,
                   pairing_done_func done, void *user_data)
{
    pairing_target &target = current_pairing;
    if (target.active || client == nullptr)
        return false;
    target = pairing_target{};
    parse_address(node.address.view(), target.address);
    target.type = node.type;
    target.guard = &guard;
    target.client = client;
    target.done = done;
    target.user_data = user_data;
    target.result.node = node;
    // Opened before the pair request, so that it sees the first pairing PDU.
    if (secure_connections_only) {
        target.air_socket = open_air();
        target.air_watch = target.air_socket >= 0 ? io_new(target.air_socket) : nullptr;
        io_set_read_handler(target.air_watch, air_readable, &target, nullptr);
    }
    const uint16_t index = controller_index();
    target.subscriptions[0] = mgmt_register(client, MGMT_EV_USER_PASSKEY_REQUEST, index,
                                            passkey_request_event, &target, nullptr);
    target.subscriptions[1] = mgmt_register(client, MGMT_EV_USER_CONFIRM_REQUEST, index,
                                            confirm_request_event, &target, nullptr);
    target.subscriptions[2] =
        mgmt_register(client, MGMT_EV_NEW_IRK, index, new_irk_event, &target, nullptr);
    target.subscriptions[3] =
        mgmt_register(client, MGMT_EV_NEW_LONG_TERM_KEY, index, new_ltk_event, &target, nullptr);
    target.timer = timer_new();
    target.timer_watched =
        target.timer >= 0 &&
        mainloop_add_fd(target.timer, EPOLLIN, limit_reached, &target, nullptr) == 0;
    if (target.timer_watched)
        timer_arm(target.timer, pairing_answer_limit_ms);
    target.active = true;
    if (send_pair_device(target) == 0) {
        release(target);
        return false;
    }
    return true;
}

bool pair_node(const node_address &node, pairing_guard &guard)
{
    open_mgmt_channel();
    // Only the pairing's end quits the run, so without a pairing under way the run would wait
    // for a signal.
    if (!pairing_start(mgmt_channel, node, guard, pair_node_done, nullptr)) {
        // A run that is over at once tears the client's watch and the loop down.
        mainloop_quit();
        mainloop_run();
        return false;
    }
    mainloop_run();
    if (pairing_running()) {
        pairing_abandon(); // a stop request ended the run first
        return false;
    }
    const pairing_result &result = current_pairing.result;
    if (result.outcome != pairing_outcome::paired &&
        result.outcome != pairing_outcome::paired_before)
        return false;
    return connect_and_report(node);
}
