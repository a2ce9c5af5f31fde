// SPDX-License-Identifier: GPL-2.0-or-later
// The result lines of link requests. Kept apart from the control file itself so that a test
// can stand in for the requests while the lines are still printed here.
#include "link/lowpan.h"

#include <cerrno>
#include <cstdio>

bool connect_and_report(const node_address &node)
{
    const char *address = node.address.c_str();
    errno = 0;
    const bool written = lowpan_control(address, node.type, true) == 1;
    // The kernel is linking the node already (its channel not up yet) or has just linked it:
    // not this request's result to report, and no failure.
    if (!written && errno == EALREADY)
        return true;
    std::printf(written ? "Device %s connect ok!\n" : "Device %s connect fail!\n", address);
    return written;
}

bool disconnect_and_report(const char *address)
{
    // The whitelist keeps addresses only; the kernel knows which kind of address it linked.
    const address_type type = lowpan_linked_type(address).value_or(address_type::le_public);
    const bool written = lowpan_control(address, type, false) == 1;
    std::printf(written ? "Device %s disconnect ok!\n" : "Device %s disconnect fail!\n", address);
    return written;
}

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
