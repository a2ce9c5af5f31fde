# The kernel's own scans are left alone. A pending 6LoWPAN connect makes the kernel scan for its
# node, and another program's discovery makes it scan too; the controller then refuses the
# daemon's scan parameters, and the daemon skips its scan instead of switching the kernel's off.
# (That scanning left on by a daemon killed mid-scan is still switched off: daemon-mode0.)
# timeout: 120
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

# Router last: the kernel's 6LoWPAN connect goes through the newest usable controller.
start_controllers 3
hciconfig hci2 up
router=$(controller_addr 2)
node=$(controller_addr 0)

step "a pending connect: the kernel scans for the node"
lowpan_write "connect $node 1"
check_eq "connect request" "" "$LOWPAN_ERROR"
run hcitool -i hci2 con
check_match "the pending connection" "LE $node handle [0-9]+ state 5 " "$RUN_OUT"

step "the daemon skips its scan and leaves the kernel's running"
disabled=$(scan_commands 2 Disabled)
# A pause much longer than the limit below: the daemon does not scan again in time.
daemon_start pending.log -i hci2 -t 60 -w 1
expect_line "$OUT/pending.log" '^Set scan parameters failed: Input/output error$' 10
check_eq "LE Set Scan Enable (Disabled) commands" "$disabled" "$(scan_commands 2 Disabled)"

step "the node turns up during the daemon's pause and the kernel links it"
start_node 0
expect_line "$(node_log 0)" "^l2cap-connected $router" 3
kill -0 "$DAEMON" || fail "the daemon ended"
kill -TERM "$DAEMON"
daemon_wait 2
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/pending.log"
expect_no_line "$OUT/pending.log" 'connect|Disable scan failed|Enable scan failed' 0

step "another program's discovery: the daemon skips its scans and leaves it running"
power_on 1
enabled=$(scan_commands 1 Enabled)
# LE discovery scans for about ten seconds.
(sleep 12 | btmgmt --index 1 find -l >"$OUT/find.log" 2>&1) &
wait_scan_command 1 Enabled "$enabled" 5
disabled=$(scan_commands 1 Disabled)
params=$(grep -c 'HCI Command: LE Set Scan Paramet.*\[hci1\]' "$OUT/btmon.log" || true)
daemon_start discovery.log -i hci1 -t 1 -w 1
skips() { (( $(grep -c '^Set scan parameters failed: Input/output error$' "$OUT/discovery.log") >= 2 )); }
wait_until 6 "two scans skipped" skips
check_eq "LE Set Scan Enable (Disabled) commands during the discovery" \
    "$disabled" "$(scan_commands 1 Disabled)"
kill -TERM "$DAEMON"
daemon_wait 2
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/discovery.log"
(( $(grep -c 'HCI Command: LE Set Scan Paramet.*\[hci1\]' "$OUT/btmon.log") > params + 1 )) ||
    fail "the daemon sent no scan parameters"
echo "PASS"
