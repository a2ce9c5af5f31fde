# A controller that goes away under a running daemon (btvirt killed, as a USB unplug) ends it
# with one line and status 1, and gives its number back: the controller returns under its old
# name. A controller that is only powered off keeps the daemon going, and it links again once
# the controller is back on.
# timeout: 120
# also: 6.12-bt4
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

start_controllers 3
power_on 2

step "the controller goes away while the daemon scans"
on=$(scan_commands 2 Enabled)
# Window and pause far longer than the limit below: only noticing it at once passes.
daemon_start gone.log -i hci2 -t 60 -w 30
wait_scan_command 2 Enabled "$on" 15
nap 0.5
kill "$BTVIRT_PID"
daemon_wait 2
cat "$OUT/gone.log"
check_eq "exit status" 1 "$DAEMON_STATUS"
check_eq "what the daemon said after its start" "Controller hci2 is gone: No such device" \
    "$(sed -n '5,$p' "$OUT/gone.log")"

step "the controllers come back under their old names"
wait "$BTVIRT_PID" 2>/dev/null || true
wait_until 10 "hci2 removed" test ! -e /sys/class/bluetooth/hci2
# Waits for hci0, hci1 and hci2 again: with the number still taken the third would be hci3.
start_controllers 3
power_on 2

step "the controller goes away during the pause"
off=$(scan_commands 2 Disabled)
daemon_start gone-pause.log -i hci2 -t 3 -w 1
# The first scan (no node advertises) ends with scanning off; the pause follows.
wait_scan_command 2 Disabled "$off" 10
kill "$BTVIRT_PID"
# Within the cycle: the rest of the pause, then the next cycle's first steps.
daemon_wait 5
check_eq "exit status" 1 "$DAEMON_STATUS"
check_eq "what the daemon said after its start" "Controller hci2 is gone: No such device" \
    "$(sed -n '5,$p' "$OUT/gone-pause.log")"
wait "$BTVIRT_PID" 2>/dev/null || true
wait_until 10 "hci2 removed" test ! -e /sys/class/bluetooth/hci2
start_controllers 3
power_on 2

step "powered off and on again: the daemon goes on and links"
router=$(controller_addr 2)
daemon_start power.log -i hci2 -t 1 -w 1
wait_scan_command 2 Enabled "$(scan_commands 2 Enabled)" 10
btmgmt --index 2 power off </dev/null >/dev/null
# Powering off ends the kernel's discovery; the scans that follow are refused.
expect_line "$OUT/power.log" '^Enable scan failed: Not Powered$' 10
nap 2
kill -0 "$DAEMON" || fail "the daemon ended with its controller powered off"
btmgmt --index 2 power on </dev/null >/dev/null
start_node 0
expect_line "$OUT/power.log" "^Device ${NODE_ADDR[0]} connect ok!$" 10
expect_line "$(node_log 0)" "^l2cap-connected $router" 10
kill -TERM "$DAEMON"
daemon_wait 2
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/power.log"
expect_no_line "$OUT/power.log" 'gone' 0
echo "PASS"
