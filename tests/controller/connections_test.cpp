// SPDX-License-Identifier: GPL-2.0-or-later
// What the connection list says: a link under way to a node, and whether the router carries all
// the links it may. The test binary stands in for the kernel's HCIGETCONNLIST on one made-up
// descriptor and on the sockets that count_connections opens.
#include "controller/controller.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "settings/settings.h"

namespace
{

using bytes = std::vector<uint8_t>;

const bytes node_a = {0x01, 0x00, 0x01, 0x01, 0xAA, 0x00}; // 00:AA:01:01:00:01
const bytes node_b = {0x02, 0x00, 0x01, 0x02, 0xAA, 0x00};

struct connection {
    uint8_t type;
    bytes address;
    uint16_t state;
};
std::vector<connection> connections;
int connection_error = 0;
constexpr int list_fd = 1000; // the caller's raw HCI socket, never a real descriptor
std::vector<int> counting_sockets;

} // namespace

// count_connections opens a raw HCI socket of its own: a descriptor of no consequence here.
extern "C" int socket(int domain, int type, int protocol) noexcept
{
    if (domain != AF_BLUETOOTH)
        return static_cast<int>(syscall(SYS_socket, domain, type, protocol));
    const int fd = static_cast<int>(syscall(SYS_eventfd2, 0, 0));
    counting_sockets.push_back(fd);
    return fd;
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    const bool ours = fd == list_fd || (!counting_sockets.empty() && fd == counting_sockets.back());
    if (!ours || request != HCIGETCONNLIST)
        return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
    if (connection_error != 0) {
        errno = connection_error;
        return -1;
    }
    auto *list = static_cast<hci_conn_list_req *>(argument);
    if (list->dev_id != dev_id) {
        errno = ENODEV;
        return -1;
    }
    auto *entries = reinterpret_cast<hci_conn_info *>(list + 1);
    const std::size_t n = std::min<std::size_t>(connections.size(), list->conn_num);
    for (std::size_t i = 0; i < n; ++i) {
        entries[i] = {};
        entries[i].type = connections[i].type;
        entries[i].state = connections[i].state;
        std::memcpy(&entries[i].bdaddr, connections[i].address.data(), 6);
    }
    list->conn_num = static_cast<uint16_t>(n);
    return 0;
}

namespace
{

// An LE connection to the node (being made, set up, or up while the channel over it is being
// opened) marks its link as under way; one being taken down, a BR/EDR one, or another node's does
// not.
TEST(le_connection_under_way, reads_the_connection_list)
{
    dev_id = 0;
    node_address a;
    a.address = to_address_text("00:AA:01:01:00:01");
    struct row {
        std::vector<connection> list;
        int error;
        bool under_way;
    };
    const row rows[] = {
        {{}, 0, false},
        {{{0x80, node_a, BT_CONNECT}}, 0, true},
        {{{0x80, node_a, BT_CONFIG}}, 0, true},
        {{{0x80, node_b, BT_CONNECTED}, {0x80, node_a, BT_CONNECT}}, 0, true},
        {{{0x80, node_a, BT_CONNECTED}}, 0, true},
        {{{0x80, node_a, BT_DISCONN}}, 0, false},
        {{{0x80, node_a, BT_CLOSED}}, 0, false},
        {{{ACL_LINK, node_a, BT_CONNECT}}, 0, false},
        {{{0x80, node_b, BT_CONNECT}}, 0, false},
        {{{0x80, node_a, BT_CONNECT}}, EPERM, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.list.size() << " entries, error " << r.error);
        connections = r.list;
        connection_error = r.error;
        EXPECT_EQ(le_connection_under_way(list_fd, a), r.under_way);
    }
    connections.clear();
    connection_error = 0;
}

// With eight connections (the request's room) the router takes no more; seven leave room; a
// list that cannot be read never keeps a node out, but a controller that is gone says so.
TEST(count_connections, full_at_the_room_of_the_request)
{
    dev_id = 0;
    struct row {
        std::size_t count;
        int error;
        connection_count expected;
    };
    const row rows[] = {
        {0, 0, connection_count::room},     {7, 0, connection_count::room},
        {8, 0, connection_count::full},     {9, 0, connection_count::full},
        {8, EIO, connection_count::room},   {0, ENODEV, connection_count::gone},
        {0, EPIPE, connection_count::gone},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.count << " connections, error " << r.error);
        connections.assign(r.count, connection{0x80, node_a, BT_CONNECTED});
        connection_error = r.error;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(count_connections(), r.expected);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.empty(), r.error != EIO) << err;
    }
    connections.clear();
    connection_error = 0;
}

} // namespace
