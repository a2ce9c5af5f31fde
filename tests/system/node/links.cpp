// SPDX-License-Identifier: GPL-2.0-or-later
#include "links.h"

#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <bluetooth/l2cap.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace links
{
namespace
{

// Reads a controller's connections from the kernel to work out the handle its next connection
// gets, and opens L2CAP LE channels that keep links occupied. A caller checks that two controllers
// are aligned, starts a channel with hold_open, waits for the descriptor to become writable, then
// asks hold_result how it ended; the other side accepts through hold_listen. Nothing but the raw
// query socket is kept between calls. Returned descriptors belong to the caller, who must close
// them.
constexpr int list_room = 32;
constexpr uint8_t state_connected = 1; // BT_CONNECTED in the kernel's connection states

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

sockaddr_l2 le_address(const bdaddr_t &addr, uint8_t type, uint16_t psm)
{
    sockaddr_l2 a{};
    a.l2_family = AF_BLUETOOTH;
    a.l2_psm = htobs(psm);
    bacpy(&a.l2_bdaddr, &addr);
    a.l2_bdaddr_type = type;
    return a;
}

int hold_socket(const bdaddr_t &own, uint8_t own_type)
{
    int fd = ::socket(PF_BLUETOOTH, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, BTPROTO_L2CAP);
    if (fd < 0)
        return -1;
    // Binding the source address picks the controller the link leaves from; PSM 0 asks for no port
    // of its own.
    sockaddr_l2 a = le_address(own, own_type, 0);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        // close() may overwrite errno, and callers print it.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

} // namespace

std::optional<handle_use> handles_in_use(int index)
{
    // One unbound raw socket for every question: each open and close of one is a line in btmon,
    // and the advertising gate asks ten times a second.
    static int sock = ::socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, BTPROTO_HCI);
    if (sock < 0)
        return std::nullopt;
    std::unique_ptr<hci_conn_list_req, free_deleter> list{static_cast<hci_conn_list_req *>(
        std::calloc(1, sizeof(hci_conn_list_req) + list_room * sizeof(hci_conn_info)))};
    if (!list)
        return std::nullopt;
    list->dev_id = static_cast<uint16_t>(index);
    // Room on the way in; the kernel overwrites it with the number of entries filled, at most 32.
    list->conn_num = list_room;
    if (::ioctl(sock, HCIGETCONNLIST, list.get()) < 0)
        return std::nullopt;

    handle_use use;
    std::vector<uint16_t> handles;
    for (int i = 0; i < list->conn_num; ++i) {
        const hci_conn_info &c = list->conn_info[i];
        use.peers.push_back(c.bdaddr);
        // An unsettled connection still counts as a peer, but its handle is not yet usable for the
        // search below.
        if (c.state != state_connected)
            use.settled = false;
        else
            handles.push_back(c.handle);
    }
    // Each step searches the whole list, so its order does not matter: with 42, 43 and 45 taken,
    // next_free stops at 44.
    while (std::find(handles.begin(), handles.end(), use.next_free) != handles.end())
        ++use.next_free;
    return use;
}

bool aligned(int a, int b)
{
    // Two separate reads, so the answer is only a snapshot; a controller that cannot be read
    // counts as not aligned.
    auto ua = handles_in_use(a);
    auto ub = handles_in_use(b);
    return ua && ub && ua->settled && ub->settled && ua->next_free == ub->next_free;
}

bool has_peer(const handle_use &use, const bdaddr_t &peer)
{
    return std::any_of(use.peers.begin(), use.peers.end(),
                       [&](const bdaddr_t &p) { return bacmp(&p, &peer) == 0; });
}

std::optional<bdaddr_t> controller_address(int index)
{
    hci_dev_info info{};
    if (hci_devinfo(index, &info) < 0)
        return std::nullopt;
    return info.bdaddr;
}

int hold_open(const bdaddr_t &own, uint8_t own_type, const bdaddr_t &peer)
{
    int fd = hold_socket(own, own_type);
    if (fd < 0)
        return -1;
    sockaddr_l2 a = le_address(peer, BDADDR_LE_PUBLIC, hold_psm);
    // On a non-blocking socket EINPROGRESS is the normal start of a connect, not a failure.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 && errno != EINPROGRESS) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int hold_result(int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so ask once per attempt and keep the answer.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        return errno;
    return err;
}

int hold_listen(const bdaddr_t &own, uint8_t own_type)
{
    int fd = ::socket(PF_BLUETOOTH, SOCK_SEQPACKET | SOCK_CLOEXEC, BTPROTO_L2CAP);
    if (fd < 0)
        return -1;
    sockaddr_l2 a = le_address(own, own_type, hold_psm);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || ::listen(fd, 8) < 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

} // namespace links
