# SPDX-License-Identifier: GPL-2.0-or-later
# A node with the network's name but a wrong passkey, advertising five times as often as a right
# one: the daemon passes it over for a while after each failed pairing (1, 2, 4, ... cycles), so
# the right node is linked within 3 cycles, and the wrong one is tried in cycles 1, 3, 6 and 11
# (or 2, 4 and 7 when the right one comes first). The right node's pairing clears the count of
# failed pairings, so the third failure after it pauses all pairing. (The right node leaves once
# linked: btvirt carries one LE link per central, and the wrong node's pairings would otherwise
# hang until the kernel's pairing timeout.)
# timeout: 150
# also: 6.12-bt4
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

start_controllers 3
# Router last: the kernel's 6LoWPAN connect goes through the newest usable controller.
power_on 2
router=$(controller_addr 2)
lowpan_enable 1

start_node 0 --name testnet --passkey 654321 --adv-interval 20
wrong=${NODE_ADDR[0]}
start_node 1 --name testnet --passkey 123456 --leave-after-link
right=${NODE_ADDR[1]}

cycles_done() { (( $(daemon_scans 2) >= $1 )); }

daemon_start backoff.log -i hci2 -t 1 -w 1 -a testnet:123456
step "the right node is linked within 3 cycles"
expect_line "$OUT/backoff.log" "^Device $right connect ok!$" 30
scans=$(daemon_scans 2)
echo "linked in cycle $scans; the wrong node was tried $(pair_requests 2 "$wrong") times"
(( scans <= 3 )) || fail "the right node was linked only in cycle $scans"
expect_line "$(node_log 1)" "^l2cap-connected $router" 30

step "the wrong node is tried less and less often; its third failure after the link pauses pairing"
# The wrong node's last try comes in cycle 11 or so.
expect_line "$OUT/backoff.log" '^Pairing paused for 60 s' 90
# Counted once btmon's log has caught up (no scan starts while pairing is paused).
btmon_sync
scans=$(daemon_scans 2)
tries=$(pair_requests 2 "$wrong")
# The nodes the router paired with, in order: the right one once, the wrong one before and after.
order=$(grep -A1 'MGMT Command: Pair Device.*\[hci2\]' "${BTMON_LOG:-$OUT/btmon.log}" | sed -n 's/.*LE Address: \([0-9A-F:]*\).*/\1/p')
after=$(sed -n "/$right/,\$p" <<<"$order" | grep -c "$wrong" || true)
echo "the wrong node was tried $tries times in $scans cycles, $after after the right one"
check_eq "tries of the wrong node after the right one's pairing" 3 "$after"
(( tries == 3 || tries == 4 )) || fail "the wrong node was tried $tries times"
# Without the back-off its tries would come in consecutive cycles, and the last by cycle 5.
(( scans >= 6 + 5 * (tries - 3) )) || fail "the last try came in cycle $scans"
# Each try was a whole pairing that the node saw fail.
check_eq "failed pairings the wrong node saw" "$tries" "$(grep -c '^auth-failed' "$(node_log 0)")"
kill -INT "$DAEMON"
daemon_wait 30
check_eq "status after SIGINT" 0 "$DAEMON_STATUS"
cat "$OUT/backoff.log"
expect_no_line "$OUT/backoff.log" "$wrong" 0
echo "PASS"
