# SPDX-License-Identifier: GPL-2.0-or-later
# LE Secure Connections in authentication mode. By default a node that has it pairs with it (both
# pairing PDUs carry the SC bit, the key is an authenticated P-256 one) and a legacy-only node
# still pairs, with legacy pairing. With -S the legacy-only node is refused before the passkey is
# used: the router sends it no Pairing Confirm, so its passkey stays unknown to the node; the
# Secure Connections node is paired as before.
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
# Both with MITM and SC (a BR/EDR/LE controller adds CT2, the cross-transport key derivation).
check_match "the pairing's feature exchange" \
    $'^TX Pairing Request: No bonding, MITM, SC, No Keypresses[^\n]*\nRX Pairing Response: Bonding, MITM, SC, No Keypresses[^\n]*$' \
    "$(smp_features 2)"
expect_line "$(node_log 0)" '^left' 10

step "default: a legacy-only node still pairs, with legacy pairing"
start_node 1 --name testnet --passkey 123456 --leave-after-link
legacy_node=${NODE_ADDR[1]}
expect_line "$OUT/default.log" "^Device $legacy_node connect ok!$" 30
# Legacy pairing without bonding makes no long-term key: only the exchange shows the method.
expect_line "$(node_log 1)" "^passkey-reply $router 123456$" 0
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
start_node 1 --name testnet --passkey 123456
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

step "-S: the Secure Connections node is paired as before"
stop_node 0
start_node 0 --name testnet --passkey 123456 --sc --leave-after-link
expect_line "$OUT/sc-only.log" "^Device $sc_node connect ok!$" 30
expect_line "$(node_log 0)" "^paired $router key-type=3$" 0
kill -TERM "$DAEMON"
daemon_wait 30
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/sc-only.log"
echo "PASS"
