# SPDX-License-Identifier: GPL-2.0-or-later
# The kernel's own scans and other programs' discoveries are left alone. A pending 6LoWPAN
# connect makes the kernel scan for its node: the daemon's discoveries run beside it (the kernel
# arbitrates), the kernel links the node when it turns up, and the daemon passes over the node
# whose link is under way. Another program's discovery makes the kernel answer the daemon's
# with Busy: the daemon skips its scans and never stops that discovery.
# (A discovery left by a daemon killed mid-scan ends by itself: daemon-mode0.)
# timeout: 120
# also: 6.12-bt4
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

# Router last: the kernel's 6LoWPAN connect goes through the newest usable controller.
start_controllers 3
power_on 2
router=$(controller_addr 2)
node=$(controller_addr 0)

step "a pending connect: the kernel scans for the node"
lowpan_write "connect $node 1"
check_eq "connect request" "" "$LOWPAN_ERROR"
run hcitool -i hci2 con
check_match "the pending connection" "LE $node handle [0-9]+ state 5 " "$RUN_OUT"

step "the daemon scans beside it; the node turns up and the kernel links it"
daemon_start pending.log -i hci2 -t 1 -w 1
more_scans() { (( $(daemon_scans 2) >= $1 )); }
wait_until 30 "two scans" more_scans 2
start_node 0
expect_line "$(node_log 0)" "^l2cap-connected $router" 30
# A scan or two more: the node, advertising still, is passed over (under way, then linked).
wait_until 30 "two more scans" more_scans $(( $(daemon_scans 2) + 2 ))
kill -0 "$DAEMON" || fail "the daemon ended"
kill -TERM "$DAEMON"
daemon_wait 30
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/pending.log"
expect_no_line "$OUT/pending.log" 'connect|failed' 0
check_eq "control file listing" "${node,,} (type 1)" "$(lowpan_list)"

step "another program's discovery: the daemon skips its scans and leaves it running"
power_on 1
enabled=$(scan_commands 1 Enabled)
# LE discovery scans for about ten seconds.
(sleep 12 | btmgmt --index 1 find -l >"$OUT/find.log" 2>&1) &
# Both waits below are bounded by the discovery itself: the skips must fall within it.
wait_scan_command 1 Enabled "$enabled" 10
disabled=$(scan_commands 1 Disabled)
stops=$(discovery_stops 1)
daemon_start discovery.log -i hci1 -t 1 -w 1
skips() { (( $(grep -c '^Enable scan failed: Busy$' "$OUT/discovery.log") >= 2 )); }
wait_until 10 "two scans skipped" skips
check_eq "scan switched off during the discovery" "$disabled" "$(scan_commands 1 Disabled)"
check_eq "Stop Discovery commands" "$stops" "$(discovery_stops 1)"
kill -TERM "$DAEMON"
daemon_wait 30
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/discovery.log"
(( $(daemon_scans 1) >= 2 )) || fail "the daemon asked for no discovery"
echo "PASS"
