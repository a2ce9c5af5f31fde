# SPDX-License-Identifier: GPL-2.0-or-later
# What the router receives from the node tool's advertising, byte for byte, through the
# kernel's LE discovery as the daemon scans: the IP Support Service UUID and manufacturer data
# (company identifier, network name), and raw bytes as given for malformed cases.
. "$TESTBED_LIB"

start_controllers 2
node=00:AA:01:01:00:01

# The one place this scenario depends on the controller kind (measured on 6.1 and 6.12 alike):
# a Bluetooth 4.0 controller advertises through the legacy commands, and the kernel puts its
# Flags structure (02 01 04) in front of what mgmt was given; a Bluetooth 5 controller through
# the extended ones, and the data go out as given.
flags=
[ "$CONTROLLERS" = bt4 ] && flags=020104

scan_expect() { # DATA-HEX: the one report the router should see from the node
    run "$NODE" --index 0 --scan 1
    expect_status 0
    check_eq "advertising reports from $node" "adv-report $node data=$1" \
        "$(grep "^adv-report $node " <<<"$RUN_OUT" || true)"
}

step "UUID and manufacturer data: company 0xFFFF, network name"
start_node 1 --name testnet
scan_expect "${flags}030320180affffff746573746e6574"
stop_node 1

step "another company identifier, no UUID"
start_node 1 --name net2 --company 0x1234 --no-uuid
scan_expect "${flags}07ff34126e657432"
stop_node 1

step "raw bytes: a manufacturer structure longer than the data"
start_node 1 --raw-adv 03032018ffff3412
# The kernel hands over the data up to the structure that runs past their end.
scan_expect 03032018
