# What the router receives from the node tool's advertising, byte for byte, over a raw HCI
# scan: the IP Support Service UUID and manufacturer data (company identifier, network name),
# and raw bytes as given for malformed cases.
. "$TESTBED_LIB"

start_controllers 2
node=00:AA:01:01:00:01

scan_expect() { # DATA-HEX: the one report the router should see from the node
    run "$NODE" --index 0 --scan 1
    expect_status 0
    check_eq "advertising reports from $node" "adv-report $node data=$1" \
        "$(grep "^adv-report $node " <<<"$RUN_OUT" || true)"
}

step "UUID and manufacturer data: company 0xFFFF, network name"
start_node 1 --name testnet
# The kernel puts its Flags structure in front of what mgmt was given.
scan_expect 020104030320180affffff746573746e6574
stop_node 1

step "another company identifier, no UUID"
start_node 1 --name net2 --company 0x1234 --no-uuid
scan_expect 02010407ff34126e657432
stop_node 1

step "raw bytes: a manufacturer structure longer than the data"
start_node 1 --raw-adv 03032018ffff3412
scan_expect 03032018ffff3412
