# SPDX-License-Identifier: GPL-2.0-or-later
# The kernel's own scans and other programs' discoveries are left alone. A pending 6LoWPAN
# connect of another process makes the kernel scan for its node: the daemon's start, which empties
# the kernel's connection list, leaves that request standing, its discoveries run beside it (the
# kernel arbitrates), the kernel links the node when it turns up, and the daemon passes over the
# node whose link is under way or made. Another program's discovery makes the kernel answer the
# daemon's starts with Busy: said once however often it is tried, that discovery is never stopped,
# and the daemon hears its reports meanwhile: a node that turns up during it is linked.
# (A discovery left by a daemon killed during it ends by itself: daemon-mode0.)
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
wait_until 30 "two discoveries" more_scans 2
# Gone once the node is stopped, so that the second part finds it new.
start_node 0 --off-at-exit
expect_line "$(node_log 0)" "^l2cap-connected $router" 30
# The node's first report reached the daemon too, as the kernel connected it for the pending
# request (and where the node advertises on while linked, as on a bt4 controller, so does each
# discovery's report after; a bt5 node's advertising set ends with the connection): each is
# passed over without a word. Two discoveries more give the daemon time to say one.
btmon_sync
(( $(found_stamps 2 "$node" | wc -l) >= 1 )) || fail "the daemon was never told of the node: this proves nothing"
wait_until 30 "two more discoveries" more_scans $(( $(daemon_scans 2) + 2 ))
kill -0 "$DAEMON" || fail "the daemon ended"
kill -TERM "$DAEMON"
daemon_wait 30
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/pending.log"
expect_no_line "$OUT/pending.log" 'connect|failed' 0
check_eq "control file listing" "${node,,} (type 1)" "$(lowpan_list)"
check_eq "IPSP channels the node took" 1 "$(grep -c '^l2cap-connected' "$(node_log 0)")"

step "the node goes"
stop_node 0
wait_until 30 "the link gone" test -z "$(lowpan_list)"
no_connection() { run hcitool -i hci2 con >/dev/null; [[ $RUN_OUT != *"$node"* ]]; }
wait_until 30 "no LE connection to the node" no_connection

step "another program's discovery: refused, left alone, its reports heard"
on=$(scan_commands 2 Enabled)
off=$(scan_commands 2 Disabled)
stops=$(discovery_stops 2)
answers=$(discovery_answers 2 | wc -l)
# An LE discovery scans for about ten seconds.
(sleep 12 | btmgmt --index 2 find -l >"$OUT/find.log" 2>&1) &
wait_scan_command 2 Enabled "$on" 10
daemon_start discovery.log -i hci2 -t 1 -w 1
expect_line "$OUT/discovery.log" '^Enable scan failed: Busy$' 10
# Tried again each cycle, refused each time; the node comes up meanwhile.
refused() { (( $(discovery_answers 2 | tail -n +$((answers + 1)) | grep -c ' Busy$') >= 2 )); }
wait_until 20 "two refused starts" refused
start_node 0
expect_line "$OUT/discovery.log" "^Device $node connect ok!$" 30
expect_line "$(node_log 0)" "^l2cap-connected $router" 30
# The other program's discovery ends (the kernel ends it after ten seconds); the daemon's own
# starts then.
wait_scan_command 2 Disabled "$off" 30
expect_line "$OUT/discovery.log" '^Scanning again$' 30
btmon_sync
began=$(scan_switch_time 2 Enabled $((on + 1)))
ended=$(scan_switch_time 2 Disabled $((off + 1)))
mine=$(discovery_answers 2 | tail -n +$((answers + 1)))
echo "the daemon's discovery answers: ${mine//$'\n'/, }"
own=$(grep -m1 ' Success$' <<<"$mine" | cut -d' ' -f1)
heard=
while read -r stamp; do
    [ -n "$stamp" ] && (( $(stamp_tenths "$began" "$stamp") >= 0 )) && { heard=$stamp; break; }
done <<<"$(found_stamps 2 "$node")"
linked=$(link_stamps 2 "$node" | tail -n 1)
echo "the other discovery ran from $began to $ended; the node was first reported at $heard," \
    "the daemon's own discovery started at $own, the node's link came up at $linked"
# Every start before the daemon's own was refused Busy while the other one ran.
check_match "the daemon's answers" '^([0-9.]+ Busy'$'\n'')+[0-9.]+ Success' "$mine"
[ -n "$heard" ] && (( $(stamp_tenths "$heard" "$ended") > 0 )) ||
    fail "the node was not reported during the other program's discovery: this proves nothing"
# The link: the kernel connects on a report that comes after the request, and the other
# discovery reports the node only once, before it; the link comes up as that discovery ends, on
# a report of the kernel's own scan or of the daemon's discovery (measured on 6.1: 10 to 20 ms
# after its end, before or after the daemon's own discovery started).
[ -n "$linked" ] && (( $(stamp_tenths "$began" "$linked") >= 0 )) ||
    fail "no LE link to the node in btmon's log since the other discovery began"
(( $(stamp_tenths "$ended" "$linked") <= 100 )) ||
    fail "the node's link ($linked) came long after the other discovery's end ($ended)"
# Left alone: every Stop Discovery since came after the other discovery's end.
while read -r stamp; do
    [ -z "$stamp" ] || (( $(stamp_tenths "$ended" "$stamp") >= 0 )) ||
        fail "a Stop Discovery at $stamp, while the other program's discovery ran (until $ended)"
done <<<"$(mgmt_command_stamps 2 0024 | tail -n +$((stops + 1)))"
kill -TERM "$DAEMON"
daemon_wait 30
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/discovery.log"
# One line for the refused starts, however often they were tried; the connect request came from
# the other discovery's report, before the daemon's own discovery.
check_eq "the daemon's lines" $'Enable scan failed: Busy\nDevice '"$node"$' connect ok!\nScanning again' \
    "$(sed -n '/^Run 6lowpan/,$p' "$OUT/discovery.log" | sed 1d)"
echo "PASS"
