// SPDX-License-Identifier: GPL-2.0-or-later
// What the kernel says about the controller over raw HCI sockets, and opening it.
#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/descriptor.h"
#include "common/ioctl_request.h"
#include "controller/controller.h"
#include "settings/settings.h"

namespace
{

// The kernel's link type of an LE connection in the connection list (libbluetooth names only the
// BR/EDR ones).
constexpr uint8_t le_link = 0x80;

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

} // namespace

bool controller_gone_error(int error)
{
    // ENODEV: the device number names none any more. EPIPE: the socket's device was unregistered.
    // EBADFD: the socket has no device left.
    return error == ENODEV || error == EPIPE || error == EBADFD;
}

int find_controller(const char *name, bool &up)
{
    up = true;
    const int id = hci_devid(name);
    if (id >= 0)
        return id;
    descriptor sock(socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, BTPROTO_HCI));
    if (sock.get() < 0)
        return -1;
    // The request with room for every controller the kernel can have.
    alignas(hci_dev_list_req)
        uint8_t buffer[sizeof(hci_dev_list_req) + HCI_MAX_DEV * sizeof(hci_dev_req)] = {};
    auto *list = reinterpret_cast<hci_dev_list_req *>(buffer);
    list->dev_num = HCI_MAX_DEV;
    if (ioctl(sock.get(), static_cast<ioctl_request>(HCIGETDEVLIST), list) < 0)
        return -1;
    for (unsigned i = 0; i < list->dev_num && i < HCI_MAX_DEV; ++i) {
        hci_dev_info info{};
        info.dev_id = list->dev_req[i].dev_id;
        if (ioctl(sock.get(), static_cast<ioctl_request>(HCIGETDEVINFO), &info) == 0 &&
            std::strncmp(info.name, name, sizeof info.name) == 0) {
            up = hci_test_bit(HCI_UP, &info.flags) != 0;
            return info.dev_id;
        }
    }
    errno = ENODEV;
    return -1;
}

int open_controller(const char *interface)
{
    bool up = true;
    dev_id = find_controller(interface, up);
    if (dev_id < 0) {
        std::perror("Could not open device");
        return -1;
    }
    // No service script has to bring it up first (hciconfig would also leave Low Energy off on a
    // controller that speaks BR/EDR too; the power-on here switches it on).
    if (!up) {
        std::printf("Controller %s is down: powering it on\n", interface);
        if (!power_on_controller(controller_index()))
            return -1;
    }
    const int dd = hci_open_dev(dev_id);
    if (dd < 0)
        std::perror("Could not open device");
    return dd;
}

bool controller_gone(int fd)
{
    hci_dev_info info{};
    info.dev_id = static_cast<uint16_t>(dev_id);
    return ioctl(fd, static_cast<ioctl_request>(HCIGETDEVINFO), &info) < 0 &&
           controller_gone_error(errno);
}

bool controller_address(int fd, uint8_t (&address)[address_bytes])
{
    hci_dev_info info{};
    info.dev_id = static_cast<uint16_t>(dev_id);
    if (ioctl(fd, static_cast<ioctl_request>(HCIGETDEVINFO), &info) < 0)
        return false;
    std::memcpy(address, &info.bdaddr, address_bytes);
    static constexpr uint8_t none[address_bytes] = {};
    return std::memcmp(address, none, address_bytes) != 0;
}

int request_connection_list(int fd, hci_conn_list_req *list)
{
    list->dev_id = static_cast<uint16_t>(dev_id);
    list->conn_num = connection_list_room;
    return ioctl(fd, static_cast<ioctl_request>(HCIGETCONNLIST), list);
}

connection_count count_connections()
{
    descriptor sock(socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, BTPROTO_HCI));
    if (sock.get() < 0) {
        std::perror("Can't allocate socket");
        return connection_count::room;
    }
    std::unique_ptr<hci_conn_list_req, free_deleter> request{
        static_cast<hci_conn_list_req *>(std::calloc(1, connection_list_size))};
    if (!request) {
        std::perror("Can't allocate memory");
        return connection_count::room;
    }
    if (request_connection_list(sock.get(), request.get()) < 0) {
        if (controller_gone_error(errno))
            return connection_count::gone;
        std::perror("Can't get connection list");
        return connection_count::room;
    }
    return request->conn_num >= connection_list_room ? connection_count::full
                                                     : connection_count::room;
}

bool le_connection_under_way(int fd, const node_address &node)
{
    uint8_t address[address_bytes];
    if (!parse_address(node.address.view(), address))
        return false;
    alignas(hci_conn_list_req) uint8_t buffer[connection_list_size] = {};
    auto *list = reinterpret_cast<hci_conn_list_req *>(buffer);
    if (request_connection_list(fd, list) < 0)
        return false;
    const auto *entries = reinterpret_cast<const hci_conn_info *>(buffer + sizeof *list);
    for (uint16_t i = 0; i < list->conn_num && i < connection_list_room; ++i) {
        const hci_conn_info &entry = entries[i];
        const uint16_t state = entry.state;
        // Scanned for and connected (BT_CONNECT), set up (BT_CONFIG), or up (BT_CONNECTED)
        // while the 6LoWPAN channel over it is being opened; only one being taken down is not.
        if (entry.type == le_link && std::memcmp(&entry.bdaddr, address, address_bytes) == 0 &&
            state != BT_DISCONN && state != BT_CLOSED)
            return true;
    }
    return false;
}
