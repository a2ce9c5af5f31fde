# SPDX-License-Identifier: GPL-2.0-or-later
# The connection-count check: with 8 connections on the router's controller the daemon does not
# scan; with 7 it does. The virtual controllers keep only one working LE link per central, so
# one connection is a real 6LoWPAN link and the others are LE connections that the kernel holds
# pending for absent nodes (they count in HCIGETCONNLIST alike, for about 20 s, and the kernel
# scans for them meanwhile).
# timeout: 120
# also: 6.12-bt4
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

start_controllers 2
power_on 1
router=$(controller_addr 1)
start_node 0

step "one real link"
lowpan_write "connect ${NODE_ADDR[0]} 1"
check_eq "connect node 0" "" "$LOWPAN_ERROR"
expect_line "$(node_log 0)" "^l2cap-connected $router" 30

step "six pending connections: seven in all"
for k in 1 2 3 4 5 6; do
    lowpan_write "connect 00:AA:01:0F:00:0$k 1"
done
connections() { hcitool -i hci1 con | grep -c 'LE' || true; }
check_eq "connections on hci1" 7 "$(connections)"

# With seven the daemon scans: its discoveries run beside the kernel's scans for the pending
# nodes, which the kernel keeps (the linked node, still advertising, is passed over).
daemon_start full.log -i hci1 -t 1 -w 1
more_scans() { (( $(daemon_scans 1) >= $1 )); }
wait_until 30 "two scans with seven connections" more_scans 2
check_eq "connections on hci1 after the scans" 7 "$(connections)"

step "the eighth connection: no more scans"
lowpan_write "connect 00:AA:01:0F:00:07 1"
check_eq "connections on hci1" 8 "$(connections)"
nap 1.5 # a scan already under way ends
btmon_sync # every scan started so far in the log
before=$(daemon_scans 1)
nap 4
kill -0 "$DAEMON" || fail "the daemon ended"
check_eq "scans with eight connections" "$before" "$(daemon_scans 1)"
kill -INT "$DAEMON"
daemon_wait 30
check_eq "status after SIGINT" 0 "$DAEMON_STATUS"
cat "$OUT/full.log"
expect_no_line "$OUT/full.log" "Can't|${NODE_ADDR[0]}" 0
echo "PASS"
