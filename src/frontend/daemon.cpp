#include "frontend/daemon.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "auth/pairing.h"
#include "common/address.h"
#include "common/descriptor.h"
#include "discovery/scan.h"
#include "link/lowpan.h"
#include "mgmt/mgmt.h"
#include "settings/settings.h"

namespace
{

// The kernel's limit of simultaneous LE links that this router keeps; the request has room
// for exactly this many entries, so a count of 8 stands for 8 or more.
constexpr uint16_t max_connections = 8;

// glibc declares ioctl(int, unsigned long, ...), musl (OpenWrt's C library) ioctl(int, int, ...).
// A request number with the direction bits set, such as HCIGETCONNLIST, does not fit an int, so
// it is converted explicitly to whichever type this C library takes; the kernel reads only its
// low 32 bits.
template <class Function> struct ioctl_request_of;
template <class Request> struct ioctl_request_of<int (*)(int, Request, ...)> {
    using type = Request;
};
template <class Request> struct ioctl_request_of<int (*)(int, Request, ...) noexcept> {
    using type = Request;
};
using ioctl_request = ioctl_request_of<decltype(&::ioctl)>::type;

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

// True when the controller already carries the most links it may; a failure to ask counts
// as room left, so it never keeps the scan from running.
bool connections_full()
{
    descriptor sock(socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, BTPROTO_HCI));
    if (sock.get() < 0) {
        std::perror("Can't allocate socket");
        return false;
    }
    const std::size_t size = sizeof(hci_conn_list_req) + max_connections * sizeof(hci_conn_info);
    std::unique_ptr<hci_conn_list_req, free_deleter> request{
        static_cast<hci_conn_list_req *>(std::calloc(1, size))};
    if (!request) {
        std::perror("Can't allocate memory");
        return false;
    }
    request->dev_id = static_cast<uint16_t>(dev_id);
    request->conn_num = max_connections;
    if (ioctl(sock.get(), static_cast<ioctl_request>(HCIGETCONNLIST), request.get()) < 0) {
        std::perror("Can't get connection list");
        return false;
    }
    return request->conn_num >= max_connections;
}

} // namespace

void run_daemon(const char *interface, bool use_whitelist)
{
    // A daemon's lines are read as they happen (a log reader, a pipe): one line, one write.
    std::fflush(stdout);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    dev_id = hci_devid(interface);
    if (dev_id < 0) {
        std::perror("Could not open device");
        std::exit(1);
    }
    descriptor dd(hci_open_dev(dev_id));
    if (dd.get() < 0) {
        std::perror("Could not open device");
        std::exit(1);
    }

    if (auth_mode != 0)
        prepare_controller();

    address_text address;
    for (;;) {
        if (!connections_full() &&
            scan_for_node(dd.get(), scan_window, address.text, use_whitelist)) {
            if (auth_mode == 0)
                connect_and_report(address.c_str());
            else
                pair_node(address.c_str());
        }
        // The only place the cycle ends: after this pass's connection step, before the pause.
        if (stop_signal == SIGINT) {
            // The device is closed as dd goes.
            if (auth_mode != 0) {
                mgmt_unref(mgmt_channel);
                mgmt_channel = nullptr;
            }
            return;
        }
        sleep(static_cast<unsigned>(scan_interval));
    }
}
