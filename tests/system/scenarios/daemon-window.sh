# SPDX-License-Identifier: GPL-2.0-or-later
# The scan window is a deadline from the scan's start, however many advertisements arrive: while
# a new node comes up every 0.8 s, each advertising the IP Support Service with another network's
# name (the kernel passes it, the daemon refuses it), a scan with -w 2 ends 2 s after it began.
# (With the window as a limit between reports, as a raw scan had it, the scan would last as long
# as the newcomers keep coming.) Nodes without the service never reach the daemon: the kernel's
# discovery filters on the UUID.
# timeout: 120
# also: 6.12-bt4
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

nodes=7
# Router last: the kernel's 6LoWPAN connect goes through the newest usable controller.
start_controllers $((nodes + 1))
power_on "$nodes"

# The btmon time stamp of a management command's line.
stamp() { grep -m1 -o '[0-9]*\.[0-9]*$' <<<"$1"; }

# A pause far longer than the scenario: one scan to look at.
daemon_start window.log -i "hci$nodes" -t 60 -w 2 -a testnet:123456
# Its first scan starts as it has prepared the controller, a moment after this line (btmon's log
# would say so too, but on a loaded host seconds late, when the window may be over).
expect_line "$OUT/window.log" '^Run 6lowpan on interface' 30 >/dev/null
step "a newcomer every 0.8 s"
# Started at that pace, each without waiting for the one before to be ready (which takes longer
# than 0.8 s on a loaded host).
_set_deadline 0
for ((k = 0; k < nodes; k++)); do
    _start_node_async "$k" --name "othernet$k"
    _DEADLINE=$(( _DEADLINE + 800000 ))
    _now
    left=$(( _DEADLINE - _NOW ))
    (( left > 0 )) && nap "$(( left / 1000000 )).$(printf '%06d' $(( left % 1000000 )))"
done
for ((k = 0; k < nodes; k++)); do _await_node_line "$k" '^ready' 30; done
more_scans() { (( $(daemon_scans "$nodes") >= 1 )); }
wait_until 30 "the scan's start" more_scans
btmon_sync # the scan's end in the log as well
started=$(grep -m1 "MGMT Command: .*(0x003a).*\\[hci$nodes\\]" "$BTMON_LOG") # see daemon_scans
stopped=$(grep -m1 "MGMT Command: Stop Discovery.*\\[hci$nodes\\]" "$BTMON_LOG" || true)
[ -n "$stopped" ] || fail "the scan was not stopped"
lasted=$(awk -v a="$(stamp "$started")" -v b="$(stamp "$stopped")" 'BEGIN { printf "%d", (b - a) * 1000 }')
# The newcomers the kernel reported during the scan (each Device Found goes to every open
# management socket: distinct addresses count).
found=$(awk -v a="$(stamp "$started")" -v b="$(stamp "$stopped")" -v k="[hci$nodes]" '
    /^@ MGMT Event: Device Found/ && index($0, k) { t = $NF + 0; take = t >= a && t <= b; next }
    take && /LE Address:/ { seen[$3] = 1; take = 0 }
    END { for (x in seen) n++; print n + 0 }' "$BTMON_LOG")
echo "the scan lasted $lasted ms; $found newcomers were reported within it"
# A window that started again with each report would last until 2 s after the last newcomer,
# some 7 s; the upper bound leaves room for a guest that stalls the daemon.
(( lasted >= 1900 && lasted <= 4500 )) || fail "a scan with -w 2 lasted $lasted ms"
(( found >= 2 )) || fail "fewer than two newcomers reported during the scan: it proves nothing"
check_eq "scans" 1 "$(daemon_scans "$nodes")"
kill -TERM "$DAEMON"
daemon_wait 30
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/window.log"
expect_no_line "$OUT/window.log" 'connect|failed' 0
echo "PASS"
