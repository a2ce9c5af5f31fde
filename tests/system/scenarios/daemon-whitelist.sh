# SPDX-License-Identifier: GPL-2.0-or-later
# The daemon with -W against the real kernel and the real whitelist file: with a one-second
# window the first refused node ends the scan; a SIGINT in the pause after a refusal ends the
# scan at once; a node that is not listed is refused every time it is found, the listed one
# (stored in lower case) is connected.
# timeout: 150
# also: 6.12-bt4
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

# Router last: the kernel's 6LoWPAN connect goes through the newest usable controller.
start_controllers 4
power_on 3
router=$(controller_addr 3)

run_quillond addwl 00:aa:01:00:00:00
expect_status 0

# Two nodes that are not listed: a scan that goes on after a refusal finds the other one too.
start_node 1
start_node 2
unlisted="^(${NODE_ADDR[1]}|${NODE_ADDR[2]}) is not in white list$"
refusals() { grep -cE "$unlisted" "$OUT/$1" || true; }

step "-w 1: the first refusal ends the scan after its one-second pause"
scans_before=$(scan_commands 3 Enabled)
daemon_start one-second.log -i hci3 -W -t 1 -w 1
at_least_refusals() { (( $(refusals one-second.log) >= $1 )); }
wait_until 60 "four refusals" at_least_refusals 4
kill -INT "$DAEMON"
daemon_wait 30
check_eq "status after SIGINT" 0 "$DAEMON_STATUS"
btmon_sync # every scan of the daemon in the log
scans=$(( $(scan_commands 3 Enabled) - scans_before ))
refused=$(refusals one-second.log)
echo "$scans scans, $refused refusals"
# Both nodes are there in every scan: a scan that went on past its first refusal refuses both.
(( refused <= scans )) || fail "$refused refusals in $scans scans: a scan went on after its window was used up"

step "SIGINT in the pause after a refusal ends the scan at once"
daemon_start lookup-pause.log -i hci3 -W -t 1 -w 30
expect_line "$OUT/lookup-pause.log" "$unlisted" 30
# (At once: the scan would go on for the rest of its 30 s window.)
kill -INT "$DAEMON"
daemon_wait 15
check_eq "status after SIGINT" 0 "$DAEMON_STATUS"
cat "$OUT/lookup-pause.log"
check_eq "lookups" 1 "$(refusals lookup-pause.log)"
expect_line "$OUT/lookup-pause.log" '^poll hci dev error$' 0
btmon_sync
check_eq "the last scan command" Disabled "$(last_scan_enable 3)"

step "refused in every cycle, the listed node connected"
daemon_start white.log -i hci3 -W -t 1 -w 2
refused_twice() { (( $(grep -c "^${NODE_ADDR[1]} is not in white list$" "$OUT/white.log") >= 2 )); }
# Refused in every cycle: nothing remembers a refusal.
wait_until 60 "node 1 refused in two cycles" refused_twice

start_node 0
expect_line "$OUT/white.log" "^${NODE_ADDR[0]} is in white list$" 30
expect_line "$OUT/white.log" "^Device ${NODE_ADDR[0]} connect ok!$" 30
expect_line "$(node_log 0)" "^l2cap-connected $router" 10
kill -INT "$DAEMON"
daemon_wait 30
check_eq "status after SIGINT" 0 "$DAEMON_STATUS"
cat "$OUT/white.log"
expect_no_line "$OUT/white.log" "^Device ${NODE_ADDR[1]}" 0
expect_no_line "$(node_log 1)" '^(connected|l2cap-connected)' 0
run_quillond lscon
expect_out "${NODE_ADDR[0],,}"
echo "PASS"
