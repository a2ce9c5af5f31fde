# SPDX-License-Identifier: GPL-2.0-or-later
# Two nodes of which the first is linked and keeps advertising, faster than the second: the
# daemon passes the linked one over, never pairing it again, and tries the second as soon as it
# hears it. (btvirt carries one LE link per central, so the second node's link cannot come up: its
# Pair Device request in btmon shows that it was tried.)
# timeout: 120
# also: 6.12-bt4
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

start_controllers 3
# Router last: the kernel's 6LoWPAN connect goes through the newest usable controller.
power_on 2
router=$(controller_addr 2)
lowpan_enable 1

tried() { (( $(pair_requests 2 "$1") >= 1 )); }
more_scans() { (( $(daemon_scans 2) > $1 )); }

step "the first node is paired and linked"
start_node 0 --name testnet --passkey 123456 --adv-interval 20
first=${NODE_ADDR[0]}
daemon_start linked.log -i hci2 -t 1 -w 1 -a testnet:123456
expect_line "$OUT/linked.log" "^Device $first connect ok!$" 20
expect_line "$(node_log 0)" "^l2cap-connected $router" 10

step "the linked node keeps advertising and is passed over"
wait_until 30 "two more discoveries" more_scans $(($(daemon_scans 2) + 2))
check_eq "Pair Device requests for the linked node" 1 "$(pair_requests 2 "$first")"

step "a second node: tried as soon as it is heard"
start_node 1 --name testnet --passkey 123456
second=${NODE_ADDR[1]}
wait_until 30 "a Pair Device request for $second" tried "$second"
# The virtual controllers cannot carry its link beside the first node's: its pairing waits for an
# answer that does not come, and the SIGINT ends it.
kill -INT "$DAEMON"
daemon_wait 30
check_eq "status after SIGINT" 0 "$DAEMON_STATUS"
cat "$OUT/linked.log"
check_eq "Pair Device requests for the linked node" 1 "$(pair_requests 2 "$first")"
check_eq "lines about the linked node" 1 "$(grep -c "$first" "$OUT/linked.log")"
run_quillond lscon
expect_out "${first,,}"
echo "PASS"
