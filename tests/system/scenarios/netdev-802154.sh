# SPDX-License-Identifier: GPL-2.0-or-later
# The daemon takes the queue away from Bluetooth's 6LoWPAN interfaces only. An IEEE 802.15.4
# 6LoWPAN interface (lowpan0 on a mac802154_hwsim radio) has the same link type as bt0; the
# discipline its administrator gave it (pfifo) stays while the daemon links a node and bt0 gets
# noqueue, over whole cycles of the daemon. A lowpan0 made anew and brought up while the daemon
# runs keeps its pfifo too, while a bt0 that comes up after it is still made to send without a
# queue.
# timeout: 150
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

# root_queue DEV: the kind of DEV's root queueing discipline, as tc names it.
root_queue() { tc qdisc show dev "$1" | awk '$1 == "qdisc" && / root / { print $2; exit }'; }
queue_is() { [ "$(root_queue "$1")" = "$2" ]; }
# The daemon's scans so far reach COUNT.
scans_reach() { (( $(daemon_scans 0) >= $1 )); }
# A whole cycle of the daemon, pause included, from now on: two more of its scans begin.
whole_cycle() {
    local scans
    btmon_sync
    scans=$(daemon_scans 0)
    wait_until 60 "two more scans of the daemon" scans_reach $((scans + 2))
}

# lowpan_802154: lowpan0 on wpan0 with the administrator's pfifo, set while it is down.
lowpan_802154() {
    ip link add link wpan0 name lowpan0 type lowpan
    tc qdisc replace dev lowpan0 root pfifo limit 100
}

step "an 802.15.4 radio and lowpan0 on it, with pfifo, up"
modprobe -d /mods -a mac802154_hwsim ieee802154_6lowpan
wait_netdev wpan0 30
ip link set wpan0 up
lowpan_802154
ip link set lowpan0 up
check_match "lowpan0" 'link/6lowpan ' "$(ip link show lowpan0)"
check_eq "lowpan0's discipline" pfifo "$(root_queue lowpan0)"

start_controllers 2
power_on 0
start_node 1
node=${NODE_ADDR[1]}

step "the daemon links the node; bt0, of lowpan0's type, gets noqueue"
daemon_start daemon.log -i hci0 -t 1 -w 1
expect_line "$OUT/daemon.log" "^Device $node connect ok!$" 30
expect_line "$(node_log 1)" "^l2cap-connected $(controller_addr 0)\$" 30
wait_netdev bt0 30
check_match "bt0" 'link/6lowpan ' "$(ip link show bt0)"
wait_until 30 "bt0 without a queue" queue_is bt0 noqueue

step "lowpan0 keeps pfifo over whole cycles"
whole_cycle
nap 2
check_eq "lowpan0's discipline" pfifo "$(root_queue lowpan0)"
check_eq "bt0's discipline" noqueue "$(root_queue bt0)"

step "a new lowpan0 comes up while the daemon runs, and after it a new bt0"
ip link del lowpan0
lowpan_802154
# (rmwl drops a node's link, whether or not it stands in the whitelist)
run_quillond rmwl "$node"
expect_out "Device $node disconnect ok!"
wait_no_netdev bt0 30
ip link set lowpan0 up
# The daemon links the node again in one of its next cycles: a new bt0, with the guest's
# default discipline as it comes up, which the daemon replaces.
relinked() { (( $(grep -c "^Device $node connect ok!$" "$OUT/daemon.log") >= 2 )); }
wait_until 60 "the node linked again" relinked
wait_netdev bt0 30
wait_until 30 "the new bt0 without a queue" queue_is bt0 noqueue
whole_cycle
nap 2
check_eq "the new lowpan0's discipline" pfifo "$(root_queue lowpan0)"

kill -TERM "$DAEMON"
daemon_wait 30
cat "$OUT/daemon.log"
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
expect_no_line "$OUT/daemon.log" 'lowpan0|queue' 0
echo "PASS"
