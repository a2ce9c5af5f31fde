# SPDX-License-Identifier: GPL-2.0-or-later
# A node whose link is under way while the daemon hears it again and again: the kernel has taken
# the connect request and made the LE link, but lists the link only once the node answers its
# IPSP channel request, which the node tool holds back. Its reports meanwhile (a bt4 node
# advertises on while connected) are passed over: one result line, one channel request, no
# failure, and the link comes up; in mode 0 and mode 2. In mode 0 the node holds the request back
# for longer than the daemon remembers its request (10 s): from then on only the LE connection in
# the kernel's list shows the link under way.
# timeout: 120
# also: 6.12-bt4
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

start_controllers 2
# Router last: the kernel's 6LoWPAN connect goes through the newest usable controller.
power_on 1
router=$(controller_addr 1)
lowpan_enable 1
listed() { [[ $(lowpan_list) == *"${1,,} (type 1)"* ]]; }

# LOG DEFER LATE: the node is linked DEFER ms late, and passed over meanwhile (with LATE 1 also in
# the last second of that time).
linked_late() {
    local log=$1 defer=$2 late_too=$3 node=${NODE_ADDR[0]} up during late
    expect_line "$OUT/$log" "^Device $node connect ok!$" 30
    expect_line "$(node_log 0)" "^l2cap-request $router" 30
    expect_line "$(node_log 0)" "^l2cap-connected $router" $(( defer / 1000 + 10 ))
    wait_until 30 "$node listed" listed "$node"
    check_eq "control file listing" "${node,,} (type 1)" "$(lowpan_list)"
    kill -INT "$DAEMON"
    daemon_wait 30
    check_eq "status after SIGINT" 0 "$DAEMON_STATUS"
    cat "$OUT/$log"
    check_eq "lines about $node" "Device $node connect ok!" "$(grep "$node" "$OUT/$log")"
    # A second request while the first channel waits would open a second one, and the kernel
    # would list the node twice.
    check_eq "IPSP channel requests the node saw" 1 "$(grep -c '^l2cap-request' "$(node_log 0)")"
    # The one place this scenario depends on the controller kind: a node on a bt4 controller
    # advertises on while its channel request waits, and the daemon's discoveries report it in
    # that time (the LE link came up a moment before the request; its answer comes DEFER ms
    # after); a bt5 node's advertising set ends with the connection (measured on 6.12), and
    # nothing reports it until it is linked.
    btmon_sync
    up=$(link_stamps 1 "$node" | tail -n 1)
    [ -n "$up" ] || fail "no LE link to $node in btmon's log"
    during=$(found_stamps 1 "$node" | awk -v a="$up" -v d="$defer" \
        '$1 > a + 0.3 && $1 < a + d / 1000 - 0.5 { n++ } END { print n + 0 }')
    late=$(found_stamps 1 "$node" | awk -v a="$up" -v d="$defer" \
        '$1 > a + d / 1000 - 1.5 && $1 < a + d / 1000 - 0.5 { n++ } END { print n + 0 }')
    echo "reports of $node while its link was under way: $during, $late of them in its last second"
    if [ "$CONTROLLERS" = bt5 ]; then
        check_eq "reports of $node while its link was under way" 0 "$during"
    else
        (( during >= 2 && (late_too == 0 || late >= 1) )) ||
            fail "too few reports of $node while its link was under way: this proves nothing"
    fi
}

step "mode 0"
start_node 0 --defer-accept 12000
daemon_start mode0.log -i hci1 -t 1 -w 1
linked_late mode0.log 12000 1
stop_node 0
sleep 0.5 | btmgmt --index 0 clr-adv >/dev/null
sleep 0.5 | btmgmt --index 0 power off >/dev/null
wait_until 30 "the link gone" test -z "$(lowpan_list)"

step "mode 2"
start_node 0 --defer-accept 4000 --name testnet --passkey 123456
daemon_start mode2.log -i hci1 -t 1 -w 1 -a testnet:123456
linked_late mode2.log 4000 0
check_eq "Pair Device requests" 1 "$(pair_requests 1 "${NODE_ADDR[0]}")"
echo "PASS"
