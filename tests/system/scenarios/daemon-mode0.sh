# SPDX-License-Identifier: GPL-2.0-or-later
# The daemon without authentication against the real kernel: an unknown controller; a predecessor
# killed during its discovery, which goes on until the kernel ends it: the next daemon's start is
# refused (Busy, said once), that discovery is left alone, and the daemon starts its own as soon
# as it is over; the connect of the one node that advertises the IP Support Service; SIGINT ends
# the daemon at once, in order.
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

step "kill -9 during a discovery: the kernel's discovery goes on until its own end"
on=$(scan_commands 2 Enabled)
daemon_start killed.log -i hci2 -t 1 -w 30
wait_scan_command 2 Enabled "$on" 15
nap 1
kill -KILL "$DAEMON"
daemon_wait 30
check_eq "the last scan command" Enabled "$(last_scan_enable 2)"

step "the next daemon is refused while it runs, leaves it alone, and starts its own after it"
off=$(scan_commands 2 Disabled)
stops=$(discovery_stops 2)
answers=$(discovery_answers 2 | wc -l)
# A cycle far longer than the limits below: only the kernel's word that the other discovery is
# over (its Discovering event) can start the daemon's in time; the window likewise.
daemon_start cycle.log -i hci2 -t 60 -w 30
# Its first start meets the killed daemon's discovery, which no one can tell from another
# program's: the kernel answers Busy.
expect_line "$OUT/cycle.log" '^Enable scan failed: Busy$' 10
# The kernel ends an LE discovery about ten seconds after its start, whoever started it and
# whether or not its program still lives: nothing is left behind to recover from.
wait_scan_command 2 Disabled "$off" 30
expect_line "$OUT/cycle.log" '^Scanning again$' 20
btmon_sync
# Timed by the kernel's stamps in btmon's log, which a btmon that falls behind does not shift;
# the upper bounds leave room for a guest that stalls.
began=$(scan_switch_time 2 Enabled $((on + 1)))
ended=$(scan_switch_time 2 Disabled $((off + 1)))
lasted=$(stamp_tenths "$began" "$ended")
echo "the killed daemon's discovery ran $((lasted / 10)).$((lasted % 10)) s"
(( lasted >= 80 && lasted <= 300 )) || fail "the killed daemon's discovery ran $lasted tenths of a second"
# The daemon's answers since its start: refused while the other one ran, then its own.
mine=$(discovery_answers 2 | tail -n +$((answers + 1)))
echo "the daemon's discovery answers: ${mine//$'\n'/, }"
check_match "the daemon's first answers" '^[0-9.]+ Busy'$'\n''[0-9.]+ Success' "$(head -n 2 <<<"$mine")"
own=$(sed -n '2s/ .*//p' <<<"$mine")
after=$(stamp_tenths "$ended" "$own")
echo "its own discovery started $((after / 10)).$((after % 10)) s after the other one's end"
(( after >= -5 && after <= 100 )) || fail "the daemon's own discovery started $after tenths of a second after the other's end"
# Nobody stopped the other discovery: every Stop Discovery since came after its end.
while read -r stamp; do
    [ -z "$stamp" ] || (( $(stamp_tenths "$ended" "$stamp") >= 0 )) ||
        fail "a Stop Discovery at $stamp, while the killed daemon's discovery ran (until $ended)"
done <<<"$(mgmt_command_stamps 2 0024 | tail -n +$((stops + 1)))"

step "the node with the service comes up and is linked"
start_node 0
check_eq "node with the service" "$good" "${NODE_ADDR[0]}"
expect_line "$OUT/cycle.log" "^Device $good connect ok!$" 30
expect_line "$(node_log 0)" "^l2cap-connected $router" 10
wait_netdev bt0
run_quillond lscon
expect_status 0
expect_out "${good,,}"

step "SIGINT ends the daemon at once, its discovery stopped"
kill -0 "$DAEMON" || fail "the daemon ended early"
kill -INT "$DAEMON"
# (At once: its window and its cycle are 30 s and 60 s.)
daemon_wait 15
cat "$OUT/cycle.log"
check_eq "status after SIGINT" 0 "$DAEMON_STATUS"
expect_line "$OUT/cycle.log" '^poll hci dev error$' 0
btmon_sync
check_eq "the last scan command" Disabled "$(last_scan_enable 2)"
(( $(discovery_stops 2) > stops )) || fail "the daemon never stopped a discovery of its own"
# One line for the refused start, however often it was tried.
check_eq "refused starts said" 1 "$(grep -c 'Enable scan failed' "$OUT/cycle.log")"
expect_no_line "$OUT/cycle.log" 'Disable scan failed|Could not' 0
expect_no_line "$(node_log 1)" '^(connected|l2cap-connected)' 0
expect_no_line "$OUT/cycle.log" "$plain" 0
echo "PASS"
