// SPDX-License-Identifier: GPL-2.0-or-later
#include "auth/encryption.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/l2cap.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "eventloop/mainloop.h"
#include "eventloop/timer.h"
#include "mgmt/mgmt_protocol.h"

namespace
{

constexpr uint16_t attribute_channel = 0x0004;

// A started slot waits on both its socket and its timer. Success closes the timer and keeps the
// socket; a socket failure closes the socket and keeps the timer, until the link's end or the
// timer settles the outcome. The main loop's callbacks hold pointers into the array below, so a
// slot stays in place for as long as its descriptors are watched.
struct session {
    bool used = false;
    node_address node;
    int socket = -1;
    int timer = -1;
    bool encrypted = false;   // done: the socket is kept until released
    bool failed = false;      // the socket failed: waiting for the link's end
    bool key_refused = false; // the link ended for an authentication failure
    encryption_done_func done = nullptr;
    void *user_data = nullptr;
};
session sessions[encryption_slots];

session *find(const node_address &node)
{
    for (session &s : sessions)
        if (s.used && same_node(s.node, node))
            return &s;
    return nullptr;
}

// Each descriptor leaves the main loop before it is closed, while its number still means this
// session's. The reset at the end also frees the slot and forgets `done`, so closing by itself
// reports nothing.
void close_session(session &s)
{
    if (s.socket >= 0) {
        mainloop_remove_fd(s.socket);
        close(s.socket);
    }
    if (s.timer >= 0) {
        mainloop_remove_fd(s.timer);
        close(s.timer);
    }
    s = session{};
}

void conclude(session &s, encryption_outcome outcome)
{
    // Copied first, because close_session wipes the slot. `done` runs last and the slot is not
    // touched after it, so the callback may release this node or start it again.
    const encryption_done_func done = s.done;
    void *const user_data = s.user_data;
    const node_address node = s.node;
    if (outcome == encryption_outcome::encrypted) {
        // The socket stays, holding the link, until the owner has asked for the node's channel.
        mainloop_remove_fd(s.socket);
        mainloop_remove_fd(s.timer);
        close(s.timer);
        s.timer = -1;
        s.encrypted = true;
    } else {
        close_session(s);
    }
    if (done != nullptr)
        done(node, outcome, user_data);
}

// A level that cannot be read counts as too low.
bool secure_enough(int fd)
{
    bt_security security{};
    socklen_t length = sizeof security;
    return getsockopt(fd, SOL_BLUETOOTH, BT_SECURITY, &security, &length) == 0 &&
           security.level >= BT_SECURITY_HIGH;
}

void socket_ready(int fd, uint32_t, void *user_data)
{
    session &s = *static_cast<session *>(user_data);
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        error = errno;
    // A socket without an error is not enough: the link's security level must also be high before
    // success is reported.
    if (error == 0 && secure_enough(fd)) {
        conclude(s, encryption_outcome::encrypted);
        return;
    }
    // Whether the node refused the key shows in how its link ends, which the management
    // channel tells a moment later (or told already).
    mainloop_remove_fd(s.socket);
    close(s.socket);
    // Keeps close_session from closing this number again, when it may already belong to another
    // descriptor.
    s.socket = -1;
    if (s.key_refused) {
        conclude(s, encryption_outcome::key_refused);
        return;
    }
    s.failed = true;
    // The timer now bounds the wait for the reason: a socket that fails 3 s after the start is
    // settled about 1 s later, not at the 15 s limit.
    timer_arm(s.timer, encryption_reason_wait_ms);
}

void limit_reached(int fd, uint32_t, void *user_data)
{
    session &s = *static_cast<session *>(user_data);
    if (timer_drain(fd) == 0)
        return;
    // Serves both waits: the whole attempt's, and the shorter one after a socket failure.
    conclude(s, s.key_refused ? encryption_outcome::key_refused : encryption_outcome::failed);
}

} // namespace

bool encryption_start(const node_address &node, const uint8_t (&local)[address_bytes],
                      encryption_done_func done, void *user_data)
{
    // A session kept after success counts too: the node must be released before it can be started
    // again.
    if (find(node) != nullptr)
        return false;
    session *slot = nullptr;
    for (session &s : sessions)
        if (!s.used) {
            slot = &s;
            break;
        }
    uint8_t remote[address_bytes];
    if (slot == nullptr || !parse_address(node.address.view(), remote))
        return false;
    session &s = *slot;
    s = session{};
    s.used = true;
    s.node = node;
    s.done = done;
    s.user_data = user_data;
    s.socket = socket(AF_BLUETOOTH, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, BTPROTO_L2CAP);
    s.timer = timer_new();
    if (s.socket < 0 || s.timer < 0) {
        close_session(s);
        return false;
    }
    sockaddr_l2 here{};
    here.l2_family = AF_BLUETOOTH;
    std::memcpy(&here.l2_bdaddr, local, address_bytes);
    here.l2_cid = htobs(attribute_channel);
    here.l2_bdaddr_type = BDADDR_LE_PUBLIC;
    bt_security security{};
    // Has to be set before connect, so that the connection is made at this level. As the socket
    // does not block, connect normally leaves with EINPROGRESS and socket_ready learns the result.
    security.level = BT_SECURITY_HIGH;
    sockaddr_l2 there{};
    there.l2_family = AF_BLUETOOTH;
    std::memcpy(&there.l2_bdaddr, remote, address_bytes);
    there.l2_cid = htobs(attribute_channel);
    there.l2_bdaddr_type =
        node.type == address_type::le_random ? BDADDR_LE_RANDOM : BDADDR_LE_PUBLIC;
    if (bind(s.socket, reinterpret_cast<const sockaddr *>(&here), sizeof here) < 0 ||
        setsockopt(s.socket, SOL_BLUETOOTH, BT_SECURITY, &security, sizeof security) < 0 ||
        (connect(s.socket, reinterpret_cast<const sockaddr *>(&there), sizeof there) < 0 &&
         errno != EINPROGRESS) ||
        mainloop_add_fd(s.socket, EPOLLOUT, socket_ready, &s, nullptr) < 0 ||
        mainloop_add_fd(s.timer, EPOLLIN, limit_reached, &s, nullptr) < 0 ||
        !timer_arm(s.timer, encryption_limit_ms)) {
        close_session(s);
        return false;
    }
    return true;
}

bool encryption_running(const node_address &node)
{
    const session *s = find(node);
    // False for a kept session as well, though its slot is still taken.
    return s != nullptr && !s->encrypted;
}

void encryption_link_ended(const node_address &node, uint8_t reason)
{
    session *s = find(node);
    if (s == nullptr || s->encrypted)
        return;
    if (reason == MGMT_DISCONNECT_AUTH_FAILURE)
        s->key_refused = true;
    // The link's end and the socket's failure may come in either order. If the socket has not
    // failed yet, only the refusal is noted here, and socket_ready or limit_reached reports it.
    if (s->failed)
        conclude(*s, s->key_refused ? encryption_outcome::key_refused : encryption_outcome::failed);
}

void encryption_release(const node_address &node)
{
    if (session *s = find(node))
        close_session(*s);
}

void encryption_release_all()
{
    for (session &s : sessions)
        if (s.used)
            close_session(s);
}
