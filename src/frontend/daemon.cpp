// SPDX-License-Identifier: GPL-2.0-or-later
#include "frontend/daemon.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "auth/controller.h"
#include "auth/pairing.h"
#include "common/address.h"
#include "common/descriptor.h"
#include "common/ioctl_request.h"
#include "discovery/backoff.h"
#include "discovery/scan.h"
#include "link/lowpan.h"
#include "mgmt/mgmt.h"
#include "netdev/netdev.h"
#include "settings/settings.h"
#include "settings/stop.h"

namespace
{

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

enum class connection_count : uint8_t { room, full, gone };

// Whether the controller already carries the most links it may. A failure to ask counts as room
// left, so it never keeps the scan from running; a controller that is gone is left to the check
// after the scan, which says so once.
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

// True when the device number no longer names a controller (unplugged, its driver or virtual
// controller ended). A powered-off controller is still there and comes back by itself. Any raw
// HCI socket can ask, the device's own one too.
bool controller_gone(int dd)
{
    hci_dev_info info{};
    info.dev_id = static_cast<uint16_t>(dev_id);
    return ioctl(dd, static_cast<ioctl_request>(HCIGETDEVINFO), &info) < 0 &&
           controller_gone_error(errno);
}

// The number of the controller with this name, up or not (the library's lookup finds only
// controllers that are up); -1 with errno set when none has it.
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

// The preparation is one management exchange of a fraction of a second. A SIGTERM (or SIGHUP)
// is held back until it is over, so that it ends the daemon in order instead of failing the
// preparation.
void prepare_controller_held()
{
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGHUP);
    const signals_held held(term);
    prepare_controller();
}

// The controller has gone (unplugged, its driver or virtual controller ended): its socket is
// closed, which frees its number (a socket that stays bound keeps it, and the controller would
// come back under another name), and the daemon waits for a controller of that name to be
// registered again, then takes it as at the start: powered on, opened, prepared. The new
// device's socket; -1 after a stop request, or after a line saying why it cannot go on.
int await_controller(const char *interface, descriptor &gone)
{
    std::fprintf(stderr, "Controller %s is gone: waiting for it to come back\n", interface);
    {
        const descriptor closing(gone.release());
    }
    if (!wait_for_controller(controller_index()))
        return -1;
    std::printf("Controller %s is back\n", interface);
    const int dd = open_controller(interface);
    if (dd >= 0 && auth_mode != 0)
        prepare_controller_held();
    return dd;
}

// What the scan's pass-over question needs: the back-off table, and a raw HCI socket for the
// connection list.
struct pass_over_context {
    backoff_table *backoff;
    int dd;
};

// A node is passed over while the kernel lists it as linked (another link request would only be
// refused, and in authentication mode pair it again), while its latest failures hold it back,
// and while its link is under way (an LE connection to it while it is not listed yet: a connect
// of an earlier cycle that has not come up, which a second request would double):
// neither a result line nor a failure.
bool pass_over_node(const node_address &node, void *user_data)
{
    auto &context = *static_cast<pass_over_context *>(user_data);
    const std::string_view address = node.address.view();
    if (backoff_holds(*context.backoff, address))
        return true;
    if (lowpan_linked_type(address)) {
        backoff_linked(*context.backoff, address);
        return true;
    }
    return le_connection_under_way(context.dd, node);
}

// The connection step for the node that the scan accepted. Without authentication the kernel
// never reports a link that fails after it took the request, so a request it takes counts as
// linked, and only a refused one as a failure; with authentication a failed pairing counts too.
// A node that did not come up is simply found again: the listing decides, not this step.
void connect_node(const node_address &node, backoff_table &backoff, pairing_guard &guard)
{
    const bool linked = auth_mode == 0 ? connect_and_report(node) : pair_node(node, guard);
    if (stop_requested())
        return; // the exchange may have been cut short: it says nothing about the node
    if (linked)
        backoff_linked(backoff, node.address.view());
    else
        backoff_failed(backoff, node.address.view());
}

} // namespace

void report_lowpan_change(lowpan_state before, lowpan_state now)
{
    if (now == before)
        return;
    switch (now) {
    case lowpan_state::no_control_file:
        std::fprintf(stderr,
                     "No 6LoWPAN control file %s: load the bluetooth_6lowpan module and mount "
                     "debugfs on /sys/kernel/debug\n",
                     lowpan_control_path);
        break;
    case lowpan_state::disabled:
        std::fprintf(stderr,
                     "6LoWPAN is disabled (%s is 0): paired nodes cannot be linked; write 1 to it "
                     "when Bluetooth starts\n",
                     lowpan_enable_path);
        break;
    case lowpan_state::ready:
        std::puts("6LoWPAN is ready");
        break;
    }
}

bool await_controller_named(const char *interface)
{
    bool up = true;
    if (find_controller(interface, up) >= 0 || errno != ENODEV)
        return true; // there, or the lookup failed otherwise: open_controller says why
    unsigned index = 0;
    int end = 0;
    if (std::sscanf(interface, "hci%u%n", &index, &end) != 1 || interface[end] != '\0' ||
        index > 0xFFFE) {
        std::fprintf(stderr, "Controller %s is not there, and no controller can have that name\n",
                     interface);
        return false;
    }
    // A service manager's SIGTERM ends the wait in order.
    install_stop_handler(SIGINT);
    install_stop_handler(SIGTERM);
    install_stop_handler(SIGHUP);
    std::printf("Controller %s is not there: waiting for it\n", interface);
    std::fflush(stdout);
    if (!wait_for_controller(static_cast<uint16_t>(index)))
        return false;
    mgmt_unref(mgmt_channel);
    mgmt_channel = nullptr;
    return true;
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

void run_daemon(int controller, const char *interface, bool use_whitelist)
{
    std::optional<descriptor> dd;
    dd.emplace(controller);
    // A daemon's lines are read as they happen (a log reader, a pipe): one line, one write. The
    // flush comes after the switch: glibc takes a stream that has been written to as line
    // buffered only from its next flush on, and until then a puts() line would wait.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::fflush(stdout);
    // A service manager stops its services with SIGTERM, and a terminal that goes away sends
    // SIGHUP: from here on both are an orderly stop.
    install_stop_handler(SIGTERM);
    install_stop_handler(SIGHUP);

    if (auth_mode != 0)
        prepare_controller_held();

    // The nodes' interfaces send without a queue, as each one comes up (netdev/netdev.h says
    // why); their changes are heard in the pause.
    netdev_watch interfaces;
    netdev_watch_open(interfaces);

    lowpan_state lowpan = lowpan_state::ready;
    bool last_cycle = false;
    backoff_table backoff;
    pairing_guard guard;
    pass_over_context pass_over{&backoff, dd->get()};
    node_address node;
    while (!stop_requested()) {
        const lowpan_state now = lowpan_status(auth_mode != 0);
        report_lowpan_change(lowpan, now);
        lowpan = now;

        backoff_next_cycle(backoff);
        // While failed pairings hold pairing back, no node is accepted: the scan would only find
        // one to pass over.
        if (count_connections() == connection_count::room &&
            !(auth_mode != 0 && pairing_paused(guard)) &&
            scan_for_node(scan_window, node, use_whitelist, pass_over_node, &pass_over))
            connect_node(node, backoff, guard);
        if (controller_gone(dd->get())) {
            dd.emplace(await_controller(interface, *dd));
            if (dd->get() < 0) {
                if (stop_requested())
                    break;
                std::exit(1);
            }
            pass_over.dd = dd->get();
            continue; // a fresh start, with no pause
        }
        // The stop check: after this pass's connection step, before the pause.
        if (last_cycle || stop_requested())
            break;
        if (netdev_pause(interfaces, scan_interval * 1000) < 0 && stop_signal == SIGINT) {
            // A SIGINT in the pause still gets one whole cycle, scan and connection step, before
            // the stop; until then nothing counts it as a stop request.
            stop_signal = 0;
            last_cycle = true;
        }
    }
    // The device is closed; the client of the latest scan or pairing is released.
    dd.reset();
    mgmt_unref(mgmt_channel);
    mgmt_channel = nullptr;
}
