# SPDX-License-Identifier: GPL-2.0-or-later
# The daemon keeps its controller. One that is down at the start is powered on by the daemon
# itself, with one line, in both modes; one that goes away under the running daemon (btvirt
# killed, as a USB unplug) is said once, the daemon lets go of its number and waits, and when a
# controller of that name comes back the same process powers it on, prepares it and links the
# node again; SIGTERM ends the wait at once. A controller that does not exist at the start still
# ends the daemon with "Could not open device" and status 1. A controller that is powered off
# under the daemon is said once and powered on again by the daemon, which links again.
# timeout: 180
# also: 6.12-bt4
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

lowpan_enable 1
start_controllers 3
router=$(controller_addr 2)
# Nobody powers the router's controller: the kernel switches it off 2 s after its set-up.
controller_down() { ! hciconfig hci2 | grep -q "UP RUNNING"; }
wait_until 30 "hci2 down" controller_down
start_node 0 --name testnet --passkey 123456 --off-at-exit
node=${NODE_ADDR[0]}

# LOG ERE N: whether LOG has N lines matching ERE (a condition for wait_until).
lines_are() { [ "$(grep -c -E "$2" "$OUT/$1" || true)" = "$3" ]; }
nothing_listed() { [ -z "$(lowpan_list)" ]; }

step "down at the start: the daemon powers it on and links the node"
daemon_start gone.log -i hci2 -t 1 -w 1 -a testnet:123456
expect_line "$OUT/gone.log" '^Controller hci2 is down: powering it on$' 30
expect_line "$OUT/gone.log" "^Device $node connect ok!$" 30
expect_line "$(node_log 0)" "^l2cap-connected $router" 10
pid=$DAEMON

step "the controller goes away: said once, and the daemon waits"
kill "${NODE_PID[0]}" 2>/dev/null || true
kill "$BTVIRT_PID"
wait "$BTVIRT_PID" 2>/dev/null || true
expect_line "$OUT/gone.log" '^Controller hci2 is gone: waiting for it to come back$' 30
nap 3
kill -0 "$DAEMON" || fail "the daemon ended when its controller went"
check_eq "lines about the controller while it is gone" 1 "$(grep -c 'hci2 is gone' "$OUT/gone.log")"

step "it comes back under its old name; the same process links the node again"
# The daemon let go of the number: with a socket still bound to it, the third would be hci3.
start_controllers 3
start_node 0 --name testnet --passkey 123456 --off-at-exit
expect_line "$OUT/gone.log" '^Controller hci2 is back$' 30
wait_until 60 "the node linked a second time" lines_are gone.log "^Device $node connect ok!$" 2
expect_line "$(node_log 0)" "^l2cap-connected $router" 10
kill -0 "$pid" || fail "the daemon is not the same process"

step "SIGTERM while it waits ends it at once"
stop_node 0
kill "$BTVIRT_PID"
wait "$BTVIRT_PID" 2>/dev/null || true
wait_until 30 "the second gone line" lines_are gone.log 'hci2 is gone' 2
kill -TERM "$DAEMON"
daemon_wait 30
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/gone.log"

step "missing at the start: Could not open device, status 1"
run_quillond -i hci2 -t 1 -w 1
expect_status 1
expect_err_match '^Could not open device: No such device$'

step "powered off before the start, without authentication: powered on, links"
start_controllers 3
start_node 0 --off-at-exit
sleep 0.5 | btmgmt --index 2 power on >/dev/null 2>&1 || true
sleep 0.5 | btmgmt --index 2 power off >/dev/null 2>&1 || true
daemon_start mode0.log -i hci2 -t 1 -w 1
expect_line "$OUT/mode0.log" '^Controller hci2 is down: powering it on$' 30
expect_line "$OUT/mode0.log" "^Device ${NODE_ADDR[0]} connect ok!$" 30
expect_line "$(node_log 0)" "^l2cap-connected $router" 10

step "powered off under the daemon: said once, powered on again by the daemon, links"
stop_node 0
lowpan_write "disconnect ${NODE_ADDR[0]} 0"
wait_until 30 "nothing listed" nothing_listed
btmgmt --index 2 power off </dev/null >/dev/null
expect_line "$OUT/mode0.log" '^Controller hci2 was powered off: powering it on$' 30
powered() { hciconfig hci2 | grep -q "UP RUNNING"; }
wait_until 30 "hci2 powered on again" powered
start_node 0 --off-at-exit
wait_until 60 "the node linked again" lines_are mode0.log "^Device ${NODE_ADDR[0]} connect ok!$" 2
kill -0 "$DAEMON" || fail "the daemon ended with its controller powered off"
check_eq "lines about the power-off" 1 "$(grep -c 'powered off' "$OUT/mode0.log")"
kill -TERM "$DAEMON"
daemon_wait 30
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/mode0.log"
expect_no_line "$OUT/mode0.log" 'gone|Not Powered' 0
echo "PASS"
