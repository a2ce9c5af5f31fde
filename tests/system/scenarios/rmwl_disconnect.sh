# SPDX-License-Identifier: GPL-2.0-or-later
# rmwl of a linked node removes it from the whitelist and drops its link (clearwl does so for
# each node it removes): the kernel wants "disconnect ADDR 0" for a public address, and refuses
# "disconnect ADDR 1".
# also: 6.12-bt4
. "$TESTBED_LIB"

start_controllers 2
power_on 0
start_node 1
node=${NODE_ADDR[1]}
other=00:AA:01:07:00:07

lowpan_write "connect $node 1"
expect_line "$(node_log 1)" '^l2cap-connected ' 10
wait_netdev bt0

step "the kernel refuses the public address as type 1 and keeps the link"
lowpan_write "disconnect $node 1"
check_eq "disconnect with type 1" "No such file or directory" "$LOWPAN_ERROR"
check_eq "control file listing" "${node,,} (type 1)" "$(lowpan_list)"

step "whitelist with two nodes"
run_quillond addwl "$node"
expect_status 0
run_quillond addwl "$other"
expect_status 0

step "rmwl $node"
run_quillond rmwl "$node"
expect_status 0
expect_out "Device $node disconnect ok!"
expect_line "$(node_log 1)" '^l2cap-disconnected ' 30
wait_no_netdev bt0 30
check_eq "control file listing" "" "$(lowpan_list)"
run_quillond lscon
expect_out ""
run_quillond lswl
expect_out "$other"

step "rmwl of a node that is not linked still succeeds, with the fail line"
run_quillond rmwl "$other"
expect_status 0
expect_out "Device $other disconnect fail!"
run_quillond lswl
expect_out ""

step "clearwl drops the link of each node it removes, with rmwl's line for each"
# The LE link outlives the 6LoWPAN one by a few seconds; a connect over it would be refused.
expect_line "$(node_log 1)" '^disconnected ' 30
lowpan_write "connect $node 1"
check_eq "connect again" "" "$LOWPAN_ERROR"
_linked_twice() { (( $(grep -c '^l2cap-connected ' "$(node_log 1)") >= 2 )); }
wait_until 30 "the node linked again" _linked_twice
wait_netdev bt0
run_quillond addwl "$node"
expect_status 0
run_quillond addwl "$other"
expect_status 0
run_quillond clearwl
expect_status 0
expect_out $'Device '"$node"$' disconnect ok!\nDevice '"$other"' disconnect fail!'
wait_no_netdev bt0 30
check_eq "control file listing" "" "$(lowpan_list)"
run_quillond lswl
expect_out ""
