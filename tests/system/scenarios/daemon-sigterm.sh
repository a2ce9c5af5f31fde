# SPDX-License-Identifier: GPL-2.0-or-later
# SIGTERM, what procd and systemd send to stop a service, stops the daemon in order wherever it
# lands: during a discovery, while a writer holds the whitelist and during a pairing it ends at
# once with status 0, its discovery stopped, a pairing under way cancelled. A writer that keeps
# the lock file holds nothing up: the node is passed over with one line, and linked once the
# writer is gone.
# timeout: 120
# also: 6.12-bt4
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

start_controllers 3
power_on 2

# T LOG [LINES]: the daemon ends within T s with status 0, having said nothing after its start
# but LINES, its discovery stopped and scanning off. (T is far below the window, the cycle and
# the pairing's limits that it would otherwise wait out.)
ended_in_order() {
    daemon_wait "$1"
    cat "$OUT/$2"
    check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
    check_eq "lines after the start" "${3:-}" "$(sed -n '/^Run 6lowpan/,$p' "$OUT/$2" | sed 1d)"
    btmon_sync
    # Stopped by the daemon, or ended by the kernel as it connected a node: none left running.
    check_eq "the discovery state" Disabled "$(last_discovering 2)"
    check_eq "the last scan command" Disabled "$(last_scan_enable 2)"
}

step "SIGTERM during a discovery"
before=$(scan_commands 2 Enabled)
daemon_start scan.log -i hci2 -t 60 -w 30
wait_scan_command 2 Enabled "$before" 15
nap 0.5
kill -0 "$DAEMON" || fail "the daemon ended before the signal"
kill -TERM "$DAEMON"
ended_in_order 15 scan.log

step "SIGTERM while a writer holds the whitelist"
run_quillond addwl 00:aa:01:01:00:01
expect_status 0
# Gone for good once stopped: its link would hold the router's one LE link in btvirt.
start_node 1 --off-at-exit
# A writer that holds the lock file (an rmwl stopped in the middle of its rewrite).
python3 -c 'import fcntl, os, sys, time
f = open("/etc/bluetooth/quillond.conf.swp", "a")
fcntl.lockf(f, fcntl.LOCK_EX)
print("locked", os.getpid(), flush=True)
time.sleep(60)' >"$OUT/locker.log" 2>&1 &
locker=$!
expect_line "$OUT/locker.log" '^locked [0-9]+$' 30 >/dev/null
locker_pid=${MATCHED#locked }
# The node's report comes right after scanning is switched on; the lookup does not wait for the
# writer (the daemon's loop is never held up by one): the node is passed over with one line, to
# be looked up at its next report, and a stop ends the daemon at once.
daemon_start lockwait-term.log -i hci2 -W -t 60 -w 30
expect_line "$OUT/lockwait-term.log" "^00:AA:01:01:00:01 passed over: file is locked by process $locker_pid$" 30 >/dev/null
kill -0 "$DAEMON" || fail "the daemon ended before the signal"
kill -TERM "$DAEMON"
ended_in_order 15 lockwait-term.log "00:AA:01:01:00:01 passed over: file is locked by process $locker_pid"

step "a writer that keeps the lock file: the node is passed over, and linked once it is gone"
# (Over the LE link that the kernel makes for the connection list, too.)
lowpan_enable 1
daemon_start lockwait.log -i hci2 -W -t 2 -w 2
expect_line "$OUT/lockwait.log" "^${NODE_ADDR[1]} passed over: file is locked by process $locker_pid$" 30
nap 1
expect_no_line "$OUT/lockwait.log" 'in white list|connect' 0
kill "$locker"
expect_line "$OUT/lockwait.log" "^Device ${NODE_ADDR[1]} connect ok!$" 30
expect_line "$(node_log 1)" "^l2cap-connected $(controller_addr 2)" 10
kill -TERM "$DAEMON"
daemon_wait 15
cat "$OUT/lockwait.log"
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
expect_no_line "$OUT/lockwait.log" 'not in white list|fail' 0
btmon_sync
check_eq "the discovery state" Disabled "$(last_discovering 2)"
stop_node 1
wait_until 30 "the link gone" test -z "$(lowpan_list)"

step "SIGTERM during a pairing"
router=$(controller_addr 2)
# The node takes part in the pairing but never answers its passkey request: the pairing waits.
start_node 0 --name testnet
daemon_start pairing.log -i hci2 -t 60 -w 5 -a testnet:123456
expect_line "$(node_log 0)" "^passkey-request $router" 20
kill -0 "$DAEMON" || fail "the daemon ended before the signal"
kill -TERM "$DAEMON"
ended_in_order 15 pairing.log
# The pairing cancelled, after it was asked for (Pair Device, Cancel Pair Device).
paired=$(mgmt_command_stamps 2 0019 | tail -n 1)
cancelled=$(mgmt_command_stamps 2 001a | tail -n 1)
echo "Pair Device at $paired, Cancel Pair Device at ${cancelled:-(none)}"
[ -n "$paired" ] || fail "no Pair Device in btmon's log"
[ -n "$cancelled" ] && (( $(stamp_tenths "$paired" "$cancelled") >= 0 )) ||
    fail "the pairing under way was not cancelled"
nap 1
expect_no_line "$(node_log 0)" '^(paired|l2cap-connected)' 0
check_eq "links" "" "$(lowpan_list)"
echo "PASS"
