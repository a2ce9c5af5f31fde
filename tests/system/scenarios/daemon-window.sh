# SPDX-License-Identifier: GPL-2.0-or-later
# The window bounds each discovery, however many advertisements arrive: while a new node comes up
# every 0.8 s, each advertising the IP Support Service with another network's name (the kernel
# passes it, the daemon refuses it), each discovery of the daemon with -w 2 is stopped 2 s after
# it began and started again at once, long before a cycle (-t 60) could do it. (With the window as
# a limit between reports, a discovery would last as long as the newcomers keep coming.) Each
# newcomer is weighed once, said once with -v, and never paired. Nodes without the service never
# reach the daemon: the kernel's discovery filters on the UUID.
# timeout: 120
# also: 6.12-bt4
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

nodes=7
# Router last: the kernel's 6LoWPAN connect goes through the newest usable controller.
start_controllers $((nodes + 1))
power_on "$nodes"

# A cycle far longer than the scenario: only the window ends a discovery.
daemon_start window.log -i "hci$nodes" -t 60 -w 2 -v -a testnet:123456
# Its first discovery starts as it has prepared the controller, a moment after this line (btmon's
# log would say so too, but on a loaded host seconds late).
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
for ((k = 0; k < nodes; k++)); do
    _await_node_line "$k" '^ready' 30
    NODE_ADDR[$k]=${MATCHED#ready }
done
# A few windows more, the newcomers advertising all along.
btmon_sync
more_discoveries() { (( $(daemon_scans "$nodes") >= $1 )); }
wait_until 30 "three more discoveries" more_discoveries $(( $(daemon_scans "$nodes") + 3 ))
kill -TERM "$DAEMON"
daemon_wait 30
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/window.log"
btmon_sync

step "each discovery ended by its window, and started again at once"
# The daemon's starts (S) and stops (P) in the kernel's order; nothing else in the bed discovers
# on the router. For each discovery: its length, the reports within it, the pause before the next.
table=$( { mgmt_command_stamps "$nodes" 003a | sed 's/^/S /'
           mgmt_command_stamps "$nodes" 0024 | sed 's/^/P /'
           awk -v k="[hci$nodes]" '/^@ MGMT Event: Device Found / && index($0, k) && $NF != last {
               print "F " $NF; last = $NF }' "$BTMON_LOG"; } | sort -k2,2n |
    awk '$1 == "S" { if (open) { print "unstopped"; exit } open = 1; start = $2; found = 0
                     if (stop != "") gap = int(($2 - stop) * 1000); else gap = 0; next }
         $1 == "F" && open { found++; next }
         $1 == "P" { if (!open) { print "stray-stop " $2; exit } open = 0; stop = $2
                     printf "%d %d %d\n", int(($2 - start) * 1000), found, gap }
         END { if (open) print "unstopped" }')
echo "discoveries (ms long, reports within, ms after the previous one's stop):"
echo "$table"
[[ $table != *stop* && $table != *unstopped* ]] || fail "starts and stops do not alternate: $table"
count=$(wc -l <<<"$table")
(( count >= 4 )) || fail "only $count discoveries in the run"
most=0
line=0
while read -r lasted found gap; do
    line=$((line + 1))
    # The last one was cut short by the SIGTERM.
    (( line == count || lasted >= 1900 )) || fail "discovery $line ended after $lasted ms, before its window"
    # A window that started again with each report would last until 2 s after the last newcomer;
    # the upper bound leaves room for a guest that stalls the daemon.
    (( lasted <= 4500 )) || fail "discovery $line lasted $lasted ms with -w 2"
    (( gap <= 3000 )) || fail "discovery $line started $gap ms after the previous one's stop"
    (( found > most )) && most=$found
done <<<"$table"
(( most >= 2 )) || fail "no discovery had two reports within it: this proves nothing"

step "the newcomers: each refused once, never paired"
for ((k = 0; k < nodes; k++)); do
    check_eq "lines about ${NODE_ADDR[$k]}" "${NODE_ADDR[$k]} passed over: another network name" \
        "$(grep -F "${NODE_ADDR[$k]}" "$OUT/window.log")"
done
check_eq "Pair Device requests" "" "$(mgmt_command_stamps "$nodes" 0019)"
expect_no_line "$OUT/window.log" 'connect|failed|pairing' 0
echo "PASS"
