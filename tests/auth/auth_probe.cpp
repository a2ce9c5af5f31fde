// SPDX-License-Identifier: GPL-2.0-or-later
// quillon-auth-probe INDEX PASSKEY [ADDRESS[/random]...]
//
// Runs the authentication steps against the real kernel, as the daemon cycle does them:
// prepare_controller() on controller INDEX once, then pair_node() for each ADDRESS with
// PASSKEY as the passkey (a public address, or a random one with "/random" appended). Prints
// "prepared" when the preparation returned and "returned" after each pair_node(); everything else
// on its two streams comes from the steps themselves. A failed preparation ends the process with
// its own message and status.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "auth/credentials.h"
#include "auth/pairing.h"
#include "common/address.h"
#include "mgmt/mgmt.h"
#include "settings/settings.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fputs("usage: quillon-auth-probe INDEX PASSKEY [ADDRESS...]\n", stderr);
        return 2;
    }
    // Line by line, so that a scenario sees the lines in the order they were written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    dev_id = std::atoi(argv[1]);
    auth_mode = 2;
    if (set_node_credentials("probe", argv[2]) != 0)
        return 2;

    prepare_controller();
    std::puts("prepared");
    pairing_guard guard;
    for (int i = 3; i < argc; ++i) {
        const std::string_view arg = argv[i];
        node_address node;
        if (!is_address_text(arg.substr(0, address_text_length)) ||
            (arg.size() != address_text_length && arg.substr(address_text_length) != "/random")) {
            std::fprintf(stderr, "quillon-auth-probe: not an address: %s\n", argv[i]);
            return 2;
        }
        std::memcpy(node.address.text, arg.data(), address_text_length);
        if (arg.size() != address_text_length)
            node.type = address_type::le_random;
        pair_node(node, guard);
        std::puts("returned");
    }
    mgmt_unref(mgmt_channel);
    mgmt_channel = nullptr;
    return 0;
}
