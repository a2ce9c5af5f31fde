# SPDX-License-Identifier: GPL-2.0-or-later
# A node whose link is under way when the next cycle finds it again: with a one-second pause the
# kernel has taken the connect request but lists the link only once the node answers its IPSP
# channel request, 2.5 s later (the node tool holds it back). The cycles in between pass the node
# over: one result line, no failure, no back-off, and the link comes up; in mode 0 and mode 2.
# timeout: 120
# also: 6.12-bt4
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

start_controllers 2
# Router last: the kernel's 6LoWPAN connect goes through the newest usable controller.
power_on 1
router=$(controller_addr 1)
lowpan_enable 1
more_scans() { (( $(daemon_scans 1) >= $1 )); }
listed() { [[ $(lowpan_list) == *"${1,,} (type 1)"* ]]; }

# LOG: the node is linked late and passed over meanwhile.
linked_late() {
    local log=$1 node=${NODE_ADDR[0]} scans
    expect_line "$OUT/$log" "^Device $node connect ok!$" 30
    scans=$(daemon_scans 1)
    expect_line "$(node_log 0)" "^l2cap-request $router" 30
    # The node still advertises while its channel request waits: scans that find it meanwhile.
    wait_until 30 "two more scans" more_scans $((scans + 2))
    expect_line "$(node_log 0)" "^l2cap-connected $router" 10
    wait_until 30 "$node listed" listed "$node"
    check_eq "control file listing" "${node,,} (type 1)" "$(lowpan_list)"
    wait_until 30 "two scans after the link" more_scans $(( $(daemon_scans 1) + 2 ))
    kill -INT "$DAEMON"
    daemon_wait 30
    check_eq "status after SIGINT" 0 "$DAEMON_STATUS"
    cat "$OUT/$log"
    check_eq "lines about $node" "Device $node connect ok!" "$(grep "$node" "$OUT/$log")"
    # A second request while the first channel waits would open a second one, and the kernel
    # would list the node twice.
    check_eq "IPSP channel requests the node saw" 1 "$(grep -c '^l2cap-request' "$(node_log 0)")"
}

step "mode 0"
start_node 0 --defer-accept 2500
daemon_start mode0.log -i hci1 -t 1 -w 1
linked_late mode0.log
stop_node 0
sleep 0.5 | btmgmt --index 0 clr-adv >/dev/null
sleep 0.5 | btmgmt --index 0 power off >/dev/null
wait_until 30 "the link gone" test -z "$(lowpan_list)"

step "mode 2"
start_node 0 --defer-accept 2500 --name testnet --passkey 123456
daemon_start mode2.log -i hci1 -t 1 -w 1 -a testnet:123456
linked_late mode2.log
check_eq "Pair Device requests" 1 "$(pair_requests 1 "${NODE_ADDR[0]}")"
echo "PASS"
