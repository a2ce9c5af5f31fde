# SPDX-License-Identifier: GPL-2.0-or-later
# The daemon without authentication against the real kernel: an unknown controller, SIGINT
# during a scan, a predecessor killed mid-scan (its discovery ends by itself), SIGINT during the
# pause, and the connect of the one node that advertises the IP Support Service.
# also: 6.12-bt4 6.1-bt5
# timeout: 150
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

# The router is the newest controller: the kernel's 6LoWPAN module connects through the first
# usable controller in its list, which is the one registered last.
start_controllers 3
power_on 2
router=$(controller_addr 2)
good=00:AA:01:00:00:00
plain=00:AA:01:01:00:01

step "an unknown controller is fatal"
run_quillond -i hci7
expect_status 1
expect_err_match '^Could not open device: No such device$'

start_node 1 --no-uuid
check_eq "node without the service" "$plain" "${NODE_ADDR[1]}"

step "SIGINT while the scan waits ends the daemon at once, scanning off"
on=$(scan_commands 2 Enabled)
daemon_start sigint-scan.log -i hci2 -t 1 -w 30
wait_scan_command 2 Enabled "$on" 15
nap 1 # the scan now waits for reports: the plain node's came at once, no other will
kill -0 "$DAEMON" || fail "the daemon ended before the signal"
# (At once: the window would end 30 s after the scan began.)
kill -INT "$DAEMON"
daemon_wait 15
cat "$OUT/sigint-scan.log"
check_eq "status after SIGINT" 0 "$DAEMON_STATUS"
expect_line "$OUT/sigint-scan.log" '^poll hci dev error$' 0
expect_no_line "$OUT/sigint-scan.log" 'failed|Could not' 0
btmon_sync
check_eq "the last scan command" Disabled "$(last_scan_enable 2)"

step "kill -9 during a scan: the kernel's discovery goes on until its own end"
on=$(scan_commands 2 Enabled)
daemon_start killed.log -i hci2 -t 1 -w 30
wait_scan_command 2 Enabled "$on" 15
nap 1
kill -KILL "$DAEMON"
daemon_wait 30
check_eq "the last scan command" Enabled "$(last_scan_enable 2)"

step "the next daemon leaves it alone; SIGINT in its pause gives one more cycle"
off=$(scan_commands 2 Disabled)
stops=$(discovery_stops 2)
# A pause far longer than the limits below: only a pause cut short by the SIGINT passes.
daemon_start cycle.log -i hci2 -t 120 -w 1
# Its first scan meets the killed daemon's discovery, which no one can tell from another
# program's: the kernel answers Busy, the scan is skipped, the pause begins.
expect_line "$OUT/cycle.log" '^Enable scan failed: Busy$' 10
# The kernel ends an LE discovery about ten seconds after its start, whoever started it and
# whether or not its program still lives: nothing is left behind to recover from.
wait_scan_command 2 Disabled "$off" 30
# Timed by the kernel's stamps in btmon's log, which a btmon that falls behind does not shift;
# the upper bound leaves room for a guest that stalls.
began=$(scan_switch_time 2 Enabled $((on + 1)))
ended=$(scan_switch_time 2 Disabled $((off + 1)))
lasted=$(awk -v a="$began" -v b="$ended" 'BEGIN { printf "%d", (b - a) * 10 }')
echo "the killed daemon's discovery ran $((lasted / 10)).$((lasted % 10)) s"
(( lasted >= 80 && lasted <= 300 )) || fail "the killed daemon's discovery ran $lasted tenths of a second"
check_eq "Stop Discovery commands" "$stops" "$(discovery_stops 2)"
# The node with the service comes up during the pause.
start_node 0
check_eq "node with the service" "$good" "${NODE_ADDR[0]}"
kill -0 "$DAEMON" || fail "the daemon ended early"
expect_no_line "$OUT/cycle.log" 'connect' 0
kill -INT "$DAEMON"
# The extra cycle: count check, a scan that finds the node at once, the connect.
# (Long before the 120 s pause would have ended.)
expect_line "$OUT/cycle.log" "^Device $good connect ok!$" 30
daemon_wait 30
cat "$OUT/cycle.log"
check_eq "status after the extra cycle" 0 "$DAEMON_STATUS"
check_eq "skipped scans" 1 "$(grep -c 'Enable scan failed' "$OUT/cycle.log")"
expect_no_line "$OUT/cycle.log" 'Disable scan failed|poll hci dev error' 0

step "the node is linked and listed"
expect_line "$(node_log 0)" "^l2cap-connected $router" 10
wait_netdev bt0
run_quillond lscon
expect_status 0
expect_out "${good,,}"
expect_no_line "$(node_log 1)" '^(connected|l2cap-connected)' 0
expect_no_line "$OUT/cycle.log" "$plain" 0
echo "PASS"
