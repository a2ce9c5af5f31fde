# SPDX-License-Identifier: GPL-2.0-or-later
# A node on a static random address, as most single-chip LE nodes are: the daemon links it with
# its random address type (connect type 2, Pair Device LE Random), lscon lists it, the daemon
# passes it over while it is linked, and rmwl drops its link with the type the kernel lists; in
# mode 0 and in mode 2.
# timeout: 150
# also: 6.12-bt4
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

node=C0:11:22:33:44:55
start_controllers 2
# Router last: the kernel's 6LoWPAN connect goes through the newest usable controller.
power_on 1
router=$(controller_addr 1)
# Pairing leaves an LE link up, and the kernel takes a connect over it only with 6LoWPAN enabled.
lowpan_enable 1
start_node 0 --static-addr "$node" --name testnet --passkey 123456
check_eq "the node's identity" "$node" "${NODE_ADDR[0]}"

listed() { [[ $(lowpan_list) == *"${node,,} (type 2)"* ]]; }
nothing_listed() { [ -z "$(lowpan_list)" ]; }
channel_ends() { grep -c '^l2cap-disconnected' "$(node_log 0)" || true; }
more_channel_ends() { (( $(channel_ends) > $1 )); }
connect_lines() { grep -c "^Device $node connect" "$OUT/$1" || true; }
more_scans() { (( $(daemon_scans 1) >= $1 )); }

# LOG: the node linked by the daemon whose output is LOG, then passed over in three more scans,
# then dropped by rmwl with the random type.
linked_then_dropped() {
    local log=$1 ends
    ends=$(channel_ends)
    expect_line "$(node_log 0)" "^l2cap-connected $router" 10
    wait_until 30 "$node listed as random" listed
    run_quillond lscon
    expect_status 0
    expect_out "${node,,}"

    step "linked: passed over by the next scans"
    wait_until 60 "three more scans" more_scans $(($(daemon_scans 1) + 3))
    kill -INT "$DAEMON"
    daemon_wait 30
    check_eq "status after SIGINT" 0 "$DAEMON_STATUS"
    cat "$OUT/$log"
    check_eq "connect lines of $log" 1 "$(connect_lines "$log")"
    check_eq "IPSP channel ends while linked" "$ends" "$(channel_ends)"

    step "rmwl drops the link: 'disconnect $node 1'"
    run_quillond addwl "$node"
    run_quillond rmwl "$node"
    expect_status 0
    expect_out "Device $node disconnect ok!"
    wait_until 30 "the IPSP channel closed" more_channel_ends "$ends"
    wait_until 30 "the listing empty" nothing_listed
    run_quillond lscon
    expect_out ""
}

step "mode 0"
daemon_start mode0.log -i hci1 -t 1 -w 1
expect_line "$OUT/mode0.log" "^Device $node connect ok!$" 30
linked_then_dropped mode0.log

step "mode 2"
# The kernel drops the unused LE link a little after the 6LoWPAN channel closed.
expect_line "$(node_log 0)" "^disconnected $router" 30
daemon_start mode2.log -i hci1 -t 1 -w 1 -a testnet:123456
expect_line "$OUT/mode2.log" "^Device $node connect ok!$" 30
expect_line "$(node_log 0)" "^passkey-reply $router 123456" 0
linked_then_dropped mode2.log
check_eq "Pair Device requests" 1 "$(pair_requests 1 "$node")"
# btmon names an LE random address "(Static)" when its two top bits are set; a public address
# shows its OUI instead.
pair_address=$(grep -A1 'MGMT Command: Pair Device.*\[hci1\]' "$BTMON_LOG" | grep -m1 'Address:' || true)
check_match "address of the Pair Device request" "LE Address: $node \(Static\)" "$pair_address"
echo "PASS"
