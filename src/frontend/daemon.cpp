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
#include "discovery/backoff.h"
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

// A node is passed over while the kernel lists it as linked (another link request would only be
// refused, and in authentication mode pair it again) and while its latest failures hold it back.
bool pass_over_node(const node_address &node, void *user_data)
{
    auto &backoff = *static_cast<backoff_table *>(user_data);
    const std::string_view address = node.address.view();
    if (backoff_holds(backoff, address))
        return true;
    if (lowpan_linked_type(address)) {
        backoff_linked(backoff, address);
        return true;
    }
    return false;
}

// The connection step for the node that the scan accepted. Without authentication the kernel
// never reports a link that fails after it took the request, so a request it takes counts as
// linked, and only a refused one as a failure; with authentication a failed pairing counts too.
// A node that did not come up is simply found again: the listing decides, not this step.
void connect_node(const node_address &node, backoff_table &backoff)
{
    const bool linked = auth_mode == 0 ? connect_and_report(node) : pair_node(node);
    if (stop_requested())
        return; // the exchange may have been cut short: it says nothing about the node
    if (linked)
        backoff_linked(backoff, node.address.view());
    else
        backoff_failed(backoff, node.address.view());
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

    backoff_table backoff;
    node_address node;
    for (;;) {
        backoff_next_cycle(backoff);
        if (!connections_full() &&
            scan_for_node(dd.get(), scan_window, node, use_whitelist, pass_over_node, &backoff))
            connect_node(node, backoff);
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
