// quillon-auth-probe INDEX PASSKEY [ADDRESS...]
//
// Runs the authentication steps against the real kernel, as the daemon cycle does them:
// prepare_controller() on controller INDEX once, then pair_node() for each ADDRESS with
// PASSKEY as the passkey. Prints "prepared" when the preparation returned and "returned" after
// each pair_node(); everything else on its two streams comes from the steps themselves. A
// failed preparation ends the process with its own message and status.
#include <cstdio>
#include <cstdlib>

#include "auth/credentials.h"
#include "auth/pairing.h"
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
    for (int i = 3; i < argc; ++i) {
        pair_node(argv[i]);
        std::puts("returned");
    }
    mgmt_unref(mgmt_channel);
    mgmt_channel = nullptr;
    return 0;
}
