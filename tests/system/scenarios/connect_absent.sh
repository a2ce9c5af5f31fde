# SPDX-License-Identifier: GPL-2.0-or-later
# Connect requests for a node that is not there: the kernel takes the request, nothing is
# linked, and no network interface appears. Without a usable LE controller it refuses at once.
. "$TESTBED_LIB"

absent=00:AA:01:05:00:05

step "no controller at all"
lowpan_write "connect $absent 1"
check_eq "connect without a controller" "No route to host" "$LOWPAN_ERROR"

start_controllers 2
power_on 0
start_node 1 --no-adv

step "connect $absent (nobody advertises)"
lowpan_write "connect $absent 1"
check_eq "connect request" "" "$LOWPAN_ERROR"
lowpan_write "connect ${NODE_ADDR[1]} 1"
check_eq "connect request for the silent node" "" "$LOWPAN_ERROR"
expect_no_line "$(node_log 1)" '^(connected|l2cap-connected) ' 3
test ! -e /sys/class/net/bt0 || fail "bt0 appeared without a node"
check_eq "control file listing" "" "$(lowpan_list)"
run_quillond lscon
expect_status 0
expect_out ""
