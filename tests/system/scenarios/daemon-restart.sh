# SPDX-License-Identifier: GPL-2.0-or-later
# A restart keeps every link: a node linked by the daemon stays linked, its LE link up (no
# disconnection on the router's controller) while the daemon stops and starts again, without
# authentication and with it (whose preparation must then leave the controller powered).
# timeout: 150
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"
. "$TESTBED/scenarios/auth-helpers.bash"

start_controllers 2
power_on 1
router=$(controller_addr 1)
lowpan_enable 1
capture_start

# What on the router's controller ends a link: a Disconnect it is told to send, or a
# Disconnection Complete it reports.
power_offs() {
    capture_log
    grep -A1 'MGMT Command: Set Powered.*\[hci1\]' "$OUT/capture.log" | grep -c 'Powered: Disabled' || true
}
link_ends() {
    capture_log
    grep -c -E '^(< HCI Command: Disconnect |> HCI Event: Disconnect Complete).*\[hci1\]' \
        "$OUT/capture.log" || true
}
listed() { [[ $(lowpan_list) == *"${1,,} (type 1)"* ]]; }
nothing_listed() { [ -z "$(lowpan_list)" ]; }

# MODE LOG ARGS...: the node is linked by one daemon, which stops; another starts, prepares and
# cycles; the node has stayed linked throughout.
restart_keeps_link() {
    local mode=$1 log=$2 node=${NODE_ADDR[0]} ends
    shift 2
    step "$mode: linked by the first daemon"
    daemon_start "$log.1" "$@"
    expect_line "$OUT/$log.1" "^Device $node connect ok!$" 30
    expect_line "$(node_log 0)" "^l2cap-connected $router" 10
    wait_until 30 "$node listed" listed "$node"
    ends=$(link_ends) offs=$(power_offs)
    kill -TERM "$DAEMON"
    daemon_wait 30
    check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"

    step "$mode: a second daemon takes over"
    scans=$(daemon_scans 1)
    local seen
    seen=$(wc -l <"$(node_log 0)")
    daemon_start "$log.2" "$@"
    # Three whole cycles: the preparation is long done, the node has been passed over.
    wait_until 60 "three cycles of the second daemon" eval '(( $(daemon_scans 1) >= scans + 3 ))'
    kill -TERM "$DAEMON"
    daemon_wait 30
    check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
    cat "$OUT/$log.2"
    listed "$node" || fail "$node no longer listed: $(lowpan_list)"
    check_eq "links ended on the router's controller" "$ends" "$(link_ends)"
    check_eq "power-offs of the router's controller" "$offs" "$(power_offs)"
    # What the node saw since the first daemon stopped.
    check_eq "the node's link ends" "" \
        "$(tail -n +$((seen + 1)) "$(node_log 0)" | grep -E '^(disconnected|l2cap-disconnected)' || true)"
    expect_no_line "$OUT/$log.2" 'connect ok' 0
}

start_node 0
restart_keeps_link "mode 0" mode0.log -i hci1 -t 1 -w 1

step "the node leaves; it comes back with the network's name and passkey"
stop_node 0
lowpan_write "disconnect ${NODE_ADDR[0]} 0"
wait_until 30 "nothing listed" nothing_listed
start_node 0 --name testnet --passkey 123456
restart_keeps_link "authentication" auth.log -i hci1 -t 1 -w 1 -a testnet:123456
echo "PASS"
