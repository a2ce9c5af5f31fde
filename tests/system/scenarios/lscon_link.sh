# SPDX-License-Identifier: GPL-2.0-or-later
# A connect request written to the control file makes a real 6LoWPAN link to a node that
# listens on the IPSP channel: bt0 appears, IPv6 reaches the node, and lscon lists the node.
# also: 6.12-bt4
. "$TESTBED_LIB"

start_controllers 2
power_on 0
start_node 1
node=${NODE_ADDR[1]}

step "connect $node"
lowpan_write "connect $node 1"
check_eq "connect request" "" "$LOWPAN_ERROR"
expect_line "$(node_log 1)" "^l2cap-connected $(controller_addr 0)\$" 10
wait_netdev bt0

step "IPv6 over the link"
wait_ipv6 bt0
echo quillon >"/dev/udp/ff02::1%bt0/5683"
expect_line "$(node_log 1)" "^ipv6-packet .*data=.*$(printf quillon | od -An -tx1 | tr -d ' \n')" 30

step "the link is listed"
check_eq "control file listing" "${node,,} (type 1)" "$(lowpan_list)"
run_quillond lscon
expect_status 0
expect_out "${node,,}"

step "a second connect of the linked node is refused and the link stays"
# (EINVAL while 6lowpan_enable is 0: the module does not count an LE link as its own then.)
lowpan_write "connect $node 1"
check_eq "second connect request" "Invalid argument" "$LOWPAN_ERROR"
check_eq "control file listing" "${node,,} (type 1)" "$(lowpan_list)"
