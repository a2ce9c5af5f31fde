# SPDX-License-Identifier: GPL-2.0-or-later
# SIGTERM, what procd and systemd send to stop a service, stops the daemon in order wherever it
# lands: during the scan, during the pause, while the whitelist lookup waits for the lock file
# and during a pairing it ends at once with status 0, and the controller is left with
# scanning off. A writer that keeps the lock file holds the lookup up for a bounded time only:
# the node is passed over with one line.
# timeout: 120
# also: 6.12-bt4
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

start_controllers 3
power_on 2

# T LOG: the daemon ends within T s with status 0, without a word, scanning off. (T is far
# below the scan window, the pause and the pairing timeout that it would otherwise wait out.)
ended_in_order() {
    daemon_wait "$1"
    cat "$OUT/$2"
    check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
    check_eq "lines after the start" "" "$(sed -n '/^Run 6lowpan/,$p' "$OUT/$2" | sed 1d)"
    btmon_sync
    check_eq "the last scan command" Disabled "$(last_scan_enable 2)"
}

# KIND LIMIT LOG ARGS...: starts the daemon with ARGS, and half a second after its next LE Set
# Scan Enable (KIND) command, which comes within LIMIT s, sends it SIGTERM.
term_after_scan_command() {
    local kind=$1 limit=$2 log=$3 before
    shift 3
    before=$(scan_commands 2 "$kind")
    daemon_start "$log" -i hci2 "$@"
    wait_scan_command 2 "$kind" "$before" "$limit"
    nap 0.5
    kill -0 "$DAEMON" || fail "the daemon ended before the signal"
    kill -TERM "$DAEMON"
    ended_in_order 15 "$log"
}

step "SIGTERM while the scan waits"
term_after_scan_command Enabled 15 scan.log -t 60 -w 30

step "SIGTERM during the pause"
term_after_scan_command Disabled 10 pause.log -t 60 -w 1

step "a writer that keeps the lock file: the lookup passes the node over after its bounded wait"
run_quillond addwl 00:aa:01:01:00:01
expect_status 0
start_node 1
# A writer that holds the lock file (an rmwl stopped in the middle of its rewrite).
python3 -c 'import fcntl, os, sys, time
f = open("/etc/bluetooth/quillond.conf.swp", "a")
fcntl.lockf(f, fcntl.LOCK_EX)
print("locked", os.getpid(), flush=True)
time.sleep(60)' >"$OUT/locker.log" 2>&1 &
locker=$!
expect_line "$OUT/locker.log" '^locked [0-9]+$' 30 >/dev/null
locker_pid=${MATCHED#locked }
daemon_start lockwait.log -i hci2 -W -t 60 -w 30
expect_line "$OUT/lockwait.log" "^${NODE_ADDR[1]} passed over: file is locked by process $locker_pid$" 30
# Neither refused nor linked; the scan goes on in its window.
nap 1
kill -0 "$DAEMON" || fail "the daemon ended"
kill -TERM "$DAEMON"
daemon_wait 15
cat "$OUT/lockwait.log"
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
expect_no_line "$OUT/lockwait.log" 'in white list|connect' 0
btmon_sync
check_eq "the last scan command" Disabled "$(last_scan_enable 2)"

step "SIGTERM while the whitelist lookup waits for the lock file"
# The node's report comes right after scanning is switched on; the lookup then waits up to 2 s.
before=$(scan_commands 2 Enabled)
daemon_start lockwait-term.log -i hci2 -W -t 60 -w 30
wait_scan_command 2 Enabled "$before" 15
nap 0.8
kill -0 "$DAEMON" || fail "the daemon ended before the signal"
kill -TERM "$DAEMON"
daemon_wait 15
cat "$OUT/lockwait-term.log"
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
expect_no_line "$OUT/lockwait-term.log" 'in white list|passed over|connect' 0
btmon_sync
check_eq "the last scan command" Disabled "$(last_scan_enable 2)"
kill "$locker"
stop_node 1

step "SIGTERM during a pairing"
router=$(controller_addr 2)
lowpan_enable 1
# The node takes part in the pairing but never answers its passkey request: the pairing waits.
start_node 0 --name testnet
daemon_start pairing.log -i hci2 -t 60 -w 5 -a testnet:123456
expect_line "$(node_log 0)" "^passkey-request $router" 20
kill -0 "$DAEMON" || fail "the daemon ended before the signal"
kill -TERM "$DAEMON"
ended_in_order 15 pairing.log
expect_line "$BTMON_LOG" 'MGMT Command: Pair Device.*\[hci2\]' 0
nap 1
expect_no_line "$(node_log 0)" '^l2cap-connected' 0
check_eq "links" "" "$(lowpan_list)"
echo "PASS"
