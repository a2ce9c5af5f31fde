# SPDX-License-Identifier: GPL-2.0-or-later
# Nodes are linked as they come into view, with the default options (-t 10 -w 5): a node that
# starts advertising when a cycle's scan window is long over (where the daemon used to pause
# for ten seconds) is linked within a few seconds, and three nodes after a start are all linked
# within a few seconds too, paired one at a time (where one link per cycle took half a minute).
# timeout: 240
# also: 6.12-bt4 6.1-bt5
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

# K T0 T: wait up to T s for node K's IPSP channel to the router; the seconds since T0 (a
# time of _now) go to TOOK.
took_to_link() {
    _await_nth_line "$(node_log "$1")" "^l2cap-connected $router" 1 "$3"
    _now
    TOOK=$(awk -v us=$(( _NOW - $2 )) 'BEGIN { printf "%.2f", us / 1e6 }')
}

step "mode 0, default options: a node that comes up long after the scan window began"
start_controllers 6
R=5 # router last: the kernel's 6LoWPAN connect goes through the newest usable controller
power_on $R
router=$(controller_addr $R)
lowpan_enable 1
daemon_start mode0.log -i hci$R
expect_line "$OUT/mode0.log" '^Run 6lowpan on interface' 10 >/dev/null
# Past the first cycle's five-second window: the old cycle paused here for ten seconds.
nap 7
_now
t0=$_NOW
start_node 4
took_to_link 4 "$t0" 20
echo "linked $TOOK s after the node was started"
awk -v t="$TOOK" 'BEGIN { exit !(t < 4) }' || fail "linked only $TOOK s after the node came up"
expect_line "$OUT/mode0.log" "^Device ${NODE_ADDR[4]} connect ok!$" 0 >/dev/null
kill -TERM "$DAEMON"
daemon_wait 15
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
stop_node 4
sleep 0.5 | btmgmt --index 4 clr-adv >/dev/null
sleep 0.5 | btmgmt --index 4 power off >/dev/null
wait_until 20 "nothing listed" test -z "$(lowpan_list)"

step "authentication, default options: three nodes after a start"
# The nodes become visible one after another, as the virtual controllers' handle numbering
# needs (start_linkable_nodes in lib.sh): each as soon as the one before it is linked.
start_linkable_nodes 3 $R --name testnet --passkey 123456
_now
t0=$_NOW
daemon_start auth.log -i hci$R -a testnet:123456
for j in 1 2 3; do
    took_to_link "${LINKABLE[$j]}" "$t0" 60
    echo "node $j linked $TOOK s after the start"
    expect_line "$OUT/auth.log" "^Device ${NODE_ADDR[${LINKABLE[$j]}]} connect ok!$" 0 >/dev/null
done
all=$TOOK
# One link per cycle took two pauses of ten seconds and three scans for three nodes.
awk -v t="$all" 'BEGIN { exit !(t < 15) }' || fail "three nodes linked only $all s after the start"
btmon_sync
# The pairings one at a time: each Pair Device answered before the next one was sent.
overlap=$(awk -v r="[hci$R]" '
    /^@ MGMT Command: Pair Device/ && index($0, r) { if (open) bad++; open = 1 }
    /^@ MGMT Event: Command Complete/ && index($0, r) { getline; if ($0 ~ /Pair Device/) open = 0 }
    END { print bad + 0 }' "$BTMON_LOG")
check_eq "Pair Device sent while another awaited its answer" 0 "$overlap"
check_eq "Pair Device requests" 3 "$(grep -c 'MGMT Command: Pair Device.*\[hci'$R'\]' "$BTMON_LOG")"
cat "$OUT/auth.log"
kill -TERM "$DAEMON"
daemon_wait 15
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
echo "PASS (three nodes linked $all s after the start)"
