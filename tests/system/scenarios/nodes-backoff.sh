# SPDX-License-Identifier: GPL-2.0-or-later
# A node with the network's name but a wrong passkey, advertising five times as often as a right
# one: after each failed pairing, each said in its line, the daemon passes it over for a while (1,
# 2, 4, ... cycles of -t), so its tries come further and further apart, and the right node is
# linked within a few seconds. The right node's pairing clears the count of failed pairings, so
# the third failure after it pauses all pairing. (The right node leaves once linked: btvirt
# carries one LE link per central, and the wrong node's pairings would otherwise hang until the
# kernel's pairing timeout.)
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

daemon_start backoff.log -i hci2 -t 1 -w 1 -a testnet:123456
step "the right node is linked within a few seconds"
expect_line "$OUT/backoff.log" "^Device $right connect ok!$" 30
expect_line "$(node_log 1)" "^l2cap-connected $router" 30

step "the wrong node is tried less and less often; its third failure after the link pauses pairing"
expect_line "$OUT/backoff.log" '^Pairing paused for 60 s: ' 90
# Nothing more for the wrong node while pairing is paused.
nap 3
btmon_sync
first=$(mgmt_command_stamps 2 003a | head -n 1)
tries=$(pair_stamps 2 "$wrong")
right_at=$(pair_stamps 2 "$right")
echo "the daemon's first discovery at $first; the right node paired at $right_at; the wrong one at" \
    $tries
check_eq "Pair Device requests for the right node" 1 "$(wc -l <<<"$right_at")"
(( $(stamp_tenths "$first" "$right_at") <= 100 )) ||
    fail "the right node was paired only $(stamp_tenths "$first" "$right_at") tenths of a second in"
count=$(wc -l <<<"$tries")
after=$(while read -r t; do (( $(stamp_tenths "$right_at" "$t") > 0 )) && echo "$t"; done <<<"$tries" | wc -l)
echo "the wrong node was tried $count times, $after after the right one"
check_eq "tries of the wrong node after the right one's pairing" 3 "$after"
(( count == 3 || count == 4 )) || fail "the wrong node was tried $count times"
# Each try was a whole pairing that the node saw fail, and the daemon said so.
check_eq "failed pairings the wrong node saw" "$count" "$(grep -c '^auth-failed' "$(node_log 0)")"
check_eq "failures said" "$count" "$(grep -c "^Device $wrong pairing failed: wrong passkey$" "$OUT/backoff.log")"
# The gaps after failures 1, 2, 3: at least 1, 2 and 4 cycles of 1 s (a failure in a cycle holds
# the node for that many whole cycles after it).
pause=1
previous=
while read -r t; do
    if [ -n "$previous" ]; then
        gap=$(stamp_tenths "$previous" "$t")
        echo "a try $((gap / 10)).$((gap % 10)) s after the one before"
        (( gap >= pause * 10 - 1 )) || fail "a try $gap tenths of a second after a failure held for $pause cycles"
        pause=$((pause * 2))
    fi
    previous=$t
done <<<"$tries"
kill -INT "$DAEMON"
daemon_wait 30
check_eq "status after SIGINT" 0 "$DAEMON_STATUS"
cat "$OUT/backoff.log"
check_eq "lines about the wrong node" "$count" "$(grep -c "$wrong" "$OUT/backoff.log")"
echo "PASS"
