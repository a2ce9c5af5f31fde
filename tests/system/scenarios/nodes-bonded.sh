# SPDX-License-Identifier: GPL-2.0-or-later
# Bonds: pair once, link for good. In authentication mode the router bonds with a node it pairs
# with the passkey and keeps its keys in /etc/bluetooth/quillond.bonds (root's alone); a node
# that drops and comes back is linked again by encryption with no passkey, and so it is after a
# daemon restart with the kernel's copy of the keys gone (a router's reboot); a node that lost
# its keys is paired again with the passkey; rmwl forgets the bond, and the node's next link is
# a passkey pairing again.
# timeout: 240
# also: 6.12-bt4 6.1-bt5
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

bonds=/etc/bluetooth/quillond.bonds
start_controllers 2
power_on 1
router=$(controller_addr 1)
lowpan_enable 1
start_node 0 --name testnet --passkey 123456 --sc
node=${NODE_ADDR[0]}
passkeys() { grep -c '^passkey-request' "$(node_log 0)" || true; }
links() { grep -c '^l2cap-connected' "$(node_log 0)" || true; }
links_are() { [ "$(links)" = "$1" ]; }
nothing_listed() { [ -z "$(lowpan_list)" ]; }
# K ADDR: controller hciK forgets the LE public peer ADDR's keys (Unpair Device); fails unless
# the kernel had some to forget.
unpair() {
    local said
    said=$(sleep 0.5 | btmgmt --index "$1" unpair -t 1 "$2" 2>&1 || true)
    echo "btmgmt --index $1 unpair -t 1 $2: $said"
    [[ $said == *"$2 unpaired"* ]] || fail "hci$1 had no keys of $2 to forget"
}
# N: node 0 leaves and comes back, and is linked for the N-th time; its relink time in TOOK.
leave_and_return() {
    node_leave 0
    wait_until 30 "the link gone" nothing_listed
    _now
    local t0=$_NOW
    node_return 0
    wait_until 30 "link $1" links_are "$1"
    _now
    TOOK=$(awk -v us=$(( _NOW - t0 )) 'BEGIN { printf "%.2f", us / 1e6 }')
}

step "the first link is a pairing with the passkey; the keys are kept, root's alone"
daemon_start bonded.log -i hci1 -a testnet:123456
expect_line "$OUT/bonded.log" "^Device $node connect ok!$" 30
wait_until 30 "linked once" links_are 1
check_eq "passkey requests" 1 "$(passkeys)"
expect_line "$(node_log 0)" "^paired $router key-type=3$" 0
test -f "$bonds" || fail "no bond file"
check_eq "the bond file's mode" 600 "$(stat -c %a "$bonds")"
cat "$bonds"
grep -q -i "^ltk $node public key-type=3 " "$bonds" || fail "no long term key of $node kept"

step "it drops and comes back: linked again by encryption, no passkey"
leave_and_return 2
echo "linked again $TOOK s after it came back"
check_eq "passkey requests" 1 "$(passkeys)"

step "a restart with the kernel's keys gone (a reboot): linked by the kept keys, no passkey"
kill -TERM "$DAEMON"
daemon_wait 15
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
node_leave 0
unpair 1 "$node"
daemon_start restarted.log -i hci1 -a testnet:123456
expect_line "$OUT/restarted.log" '^Run 6lowpan' 15 >/dev/null
_now
t0=$_NOW
node_return 0
wait_until 30 "linked a third time" links_are 3
check_eq "passkey requests" 1 "$(passkeys)"
expect_line "$OUT/restarted.log" "^Device $node connect ok!$" 0 >/dev/null

step "the node lost its keys: paired again with the passkey, and bonded anew"
# As a reflashed node: its keys gone, and with them its link; it advertises on.
unpair 0 "$router"
expect_line "$OUT/restarted.log" "^Device $node refused its bond: pairing again with the passkey$" 30
wait_until 40 "linked a fourth time" links_are 4
check_eq "passkey requests" 2 "$(passkeys)"
grep -q -i "^ltk $node public key-type=3 " "$bonds" || fail "no new key of $node kept"

step "rmwl forgets the bond: the next link is a passkey pairing"
run_quillond rmwl "$node"
expect_status 0
grep -q -i "$node" "$bonds" && fail "rmwl left the node's keys in the bond file"
wait_until 30 "linked a fifth time" links_are 5
check_eq "passkey requests" 3 "$(passkeys)"
kill -TERM "$DAEMON"
daemon_wait 15
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/bonded.log" "$OUT/restarted.log"
echo "PASS"
