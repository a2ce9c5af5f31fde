# SPDX-License-Identifier: GPL-2.0-or-later
# Self-test of the bed: a check that is wrong on purpose must fail, with a message that shows
# what the guest saw (registered to pass only on that failure).
. "$TESTBED_LIB"

start_controllers 2
power_on 0
start_node 1
lowpan_write "connect ${NODE_ADDR[1]} 1"
expect_line "$(node_log 1)" '^l2cap-connected ' 10
check_eq "control file listing" "00:aa:01:09:00:09 (type 1)" "$(lowpan_list)"
