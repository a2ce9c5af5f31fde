// SPDX-License-Identifier: GPL-2.0-or-later
#include "frontend/daemon.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "auth/pairing.h"
#include "common/descriptor.h"
#include "discovery/signals.h"
#include "linkmgr/linkmgr.h"
#include "mgmt/mgmt.h"
#include "netdev/netdev.h"
#include "settings/settings.h"
#include "settings/stop.h"

namespace
{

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
        prepare_for_authentication();
    return dd;
}

enum class power_outcome : uint8_t { powered, gone, stopped };

// The controller's power went off under the daemon (an administrator, rfkill, a suspend): it is
// powered on again as at the start. While that fails it is tried once a cycle, said once. A
// controller that goes away powers off first: that is its going, not a power-off.
power_outcome power_again(const char *interface, int dd)
{
    // The kernel says that the power is off a moment before it says that the controller is gone.
    if (poll_unless_stopped(nullptr, 0, 200) < 0 && stop_requested())
        return power_outcome::stopped;
    if (controller_gone(dd))
        return power_outcome::gone;
    std::fprintf(stderr, "Controller %s was powered off: powering it on\n", interface);
    powered_by_management = false;
    for (bool said = false;; said = true) {
        if (power_on_controller(controller_index())) {
            if (auth_mode != 0)
                prepare_for_authentication();
            return power_outcome::powered;
        }
        if (controller_gone(dd))
            return power_outcome::gone;
        if (!said)
            std::fprintf(stderr, "Controller %s cannot be powered on: trying again every %d s\n",
                         interface, scan_interval);
        if (poll_unless_stopped(nullptr, 0, scan_interval * 1000) < 0 && stop_requested())
            return power_outcome::stopped;
    }
}

} // namespace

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
    install_stop_handlers();
    std::printf("Controller %s is not there: waiting for it\n", interface);
    std::fflush(stdout);
    if (!wait_for_controller(static_cast<uint16_t>(index)))
        return false;
    mgmt_unref(mgmt_channel);
    mgmt_channel = nullptr;
    return true;
}

void prepare_for_authentication()
{
    // The preparation is one management exchange of a fraction of a second. A SIGTERM (or
    // SIGHUP) is held back until it is over, so that it ends the daemon in order instead of
    // failing the preparation.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGHUP);
    const signals_held held(term);
    prepare_controller();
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
    // A terminal's SIGINT, a service manager's SIGTERM, and SIGHUP from a terminal that goes
    // away: from here on each is an orderly stop.
    install_stop_handlers();

    // The nodes' interfaces send without a queue, as each one comes up (netdev/netdev.h says
    // why); the link manager serves the watch.
    netdev_watch interfaces;
    netdev_watch_open(interfaces);

    link_manager_memory memory;
    while (!stop_requested()) {
        const link_manager_end end = run_link_manager(dd->get(), use_whitelist, interfaces, memory);
        if (end == link_manager_end::stopped || stop_requested())
            break;
        if (end == link_manager_end::failed)
            std::exit(EXIT_FAILURE);
        if (end == link_manager_end::powered_off) {
            const power_outcome power = power_again(interface, dd->get());
            if (power == power_outcome::stopped)
                break;
            if (power == power_outcome::powered)
                continue;
        }
        dd.emplace(await_controller(interface, *dd));
        if (dd->get() < 0) {
            if (stop_requested())
                break;
            std::exit(EXIT_FAILURE);
        }
    }
    // The line that a terminal's SIGINT has always brought, kept for whoever looks for it.
    if (stop_signal == SIGINT)
        std::puts("poll hci dev error");
    // The device is closed; the client of the latest exchange is released.
    dd.reset();
    mgmt_unref(mgmt_channel);
    mgmt_channel = nullptr;
}
