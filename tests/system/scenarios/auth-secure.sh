# SPDX-License-Identifier: GPL-2.0-or-later
# LE Secure Connections in authentication mode. By default a node that has it pairs with it (both
# pairing PDUs carry the SC bit, the key is an authenticated P-256 one) and a legacy-only node
# still pairs, with legacy pairing; the router bonds with both. With -S the legacy-only node is
# refused before the passkey is used, also with its legacy bond in the bond file (a recording of
# that pairing gives its key away): the router sends it no Pairing Confirm, so its passkey stays
# unknown to the node. The Secure Connections node is linked as before, by its bond.
# also: 6.12-bt4 6.1-bt5
# timeout: 150
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"
. "$TESTBED/scenarios/auth-helpers.bash"

start_controllers 3
# Router last: the kernel's 6LoWPAN connect goes through the newest usable controller.
power_on 2
router=$(controller_addr 2)
lowpan_enable 1
capture_start
# The nodes leave once linked: btvirt carries one LE link per central at a time.
start_node 0 --name testnet --passkey 123456 --sc --leave-after-link
sc_node=${NODE_ADDR[0]}

step "default: the Secure Connections node pairs with Secure Connections"
daemon_start default.log -i hci2 -t 1 -w 1 -a testnet:123456
expect_line "$OUT/default.log" "^Device $sc_node connect ok!$" 30
expect_line "$(node_log 0)" "^paired $router key-type=3$" 0
expect_line "$(node_log 0)" "^l2cap-connected $router" 10
wait_until 30 "both feature PDUs in the capture" smp_features_at_least 2 2
# Both with bonding, MITM and SC (a BR/EDR/LE controller adds CT2, the cross-transport key
# derivation): the router bonds, so that the node relinks by its key.
check_match "the pairing's feature exchange" \
    $'^TX Pairing Request: Bonding, MITM, SC, No Keypresses[^\n]*\nRX Pairing Response: Bonding, MITM, SC, No Keypresses[^\n]*$' \
    "$(smp_features 2)"
expect_line "$(node_log 0)" '^left' 10

step "default: a legacy-only node still pairs, with legacy pairing"
start_node 1 --name testnet --passkey 123456 --leave-after-link
legacy_node=${NODE_ADDR[1]}
expect_line "$OUT/default.log" "^Device $legacy_node connect ok!$" 30
expect_line "$(node_log 1)" "^passkey-reply $router 123456$" 0
# The bond: an authenticated legacy key (type 1) beside the Secure Connections node's (type 3).
bonds=$(grep '^ltk ' /etc/bluetooth/quillond.bonds)
check_match "the bond file" "(^|"$'\n'")ltk $sc_node public key-type=3 " "$bonds"
check_match "the bond file" "(^|"$'\n'")ltk $legacy_node public key-type=1 " "$bonds"
wait_until 30 "four feature PDUs in the capture" smp_features_at_least 2 4
check_match "the second pairing's response" '^RX Pairing Response: Bonding, MITM, Legacy, No Keypresses' \
    "$(smp_features 2 | sed -n 4p)"
expect_line "$(node_log 1)" '^left' 10
kill -TERM "$DAEMON"
daemon_wait 30
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/default.log"

step "-S: the legacy-only node is refused before the passkey is used"
stop_node 1
# Gone for good when it stops (no advertising left behind for the last phase).
start_node 1 --name testnet --passkey 123456 --off-at-exit
sent_before=$(smp_sent 2 | wc -l)
daemon_start sc-only.log -i hci2 -t 1 -w 1 -S -a testnet:123456
expect_line "$OUT/sc-only.log" "^Device $legacy_node offers only legacy pairing: refused$" 30
expect_line "$(node_log 1)" "^auth-failed $router " 30
nap 1
# The router's two PDUs in the capture (whatever came after them is not looked at).
sent_since() { (( $(smp_sent 2 | wc -l) >= sent_before + 2 )); }
wait_until 30 "the router's PDUs to the legacy node in the capture" sent_since
sent=$(smp_sent 2 | tail -n +$((sent_before + 1)))
echo "the router sent: $sent"
check_eq "what the router sent the legacy node" $'Pairing Request\nPairing Failed' "$(head -n 2 <<<"$sent")"
expect_no_line "$(node_log 1)" '^(paired|l2cap-connected)' 0
run_quillond lscon
expect_out ""
stop_node 1

step "-S: the Secure Connections node is linked as before, by its bond"
stop_node 0
start_node 0 --name testnet --passkey 123456 --sc --leave-after-link
expect_line "$OUT/sc-only.log" "^Device $sc_node connect ok!$" 30
expect_line "$(node_log 0)" "^l2cap-connected $router" 10
# Its key of the first pairing, kept on both sides: no passkey asked for, no pairing.
expect_no_line "$(node_log 0)" '^(passkey-request|paired) ' 0
btmon_sync
check_eq "Pair Device requests for the Secure Connections node (the first phase's)" 1 \
    "$(pair_requests 2 "$sc_node")"
kill -TERM "$DAEMON"
daemon_wait 30
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/sc-only.log"
check_eq "lines about the Secure Connections node" "Device $sc_node connect ok!" \
    "$(grep -F "$sc_node" "$OUT/sc-only.log")"
# Its legacy bond is of no use under -S (its keys are not given to the kernel): the legacy node is
# a stranger to pair, refused each time it is tried.
check_match "lines about the legacy node" "^(Device $legacy_node offers only legacy pairing: refused"$'\n'"?)+\$" \
    "$(grep -F "$legacy_node" "$OUT/sc-only.log")"
echo "PASS"
