# SPDX-License-Identifier: GPL-2.0-or-later
# Guessing the passkey from many addresses: failed pairings count over all addresses. Nodes
# with the network's name and a wrong passkey, each on a fresh static random address (as an
# attacker's radio makes them at no cost), fail one after the other: the third failure within
# ten minutes pauses all pairing for a minute, said in one line, and the next failure after it
# doubles the pause. A node that pairs right clears the count: two more failures after it pause
# nothing, the third pauses for a minute again.
# timeout: 300
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

start_controllers 2
# hci0 plays one node after another; hci1 is the router.
power_on 1
router=$(controller_addr 1)
lowpan_enable 1

pause_line='^Pairing paused for ([0-9]+) s: 3 pairings with the passkey failed within 10 minutes'

# ADDRESS: a node on hci0 with that static address and a wrong passkey, until its pairing has
# failed; then it stops, and hci0 with it, so that nothing answers as that node any more.
wrong_node() {
    start_node 0 --static-addr "$1" --name testnet --passkey 654321 --off-at-exit
    expect_line "$(node_log 0)" "^auth-failed $router " 20
    stop_node 0
}

# LOG: the number of pause lines in it.
pauses_in() { grep -c -E "$pause_line" "$OUT/$1" || true; }
# LOG N: whether it has N pause lines (a condition for wait_until).
pauses_are() { [ "$(pauses_in "$1")" = "$2" ]; }

step "three failures on three addresses pause pairing for a minute"
daemon_start guess.log -i hci1 -t 1 -w 1 -a testnet:123456
wrong_node C0:00:00:00:00:0A
wrong_node C0:00:00:00:00:0B
check_eq "pause lines after two failures" 0 "$(pauses_in guess.log)"
wrong_node C0:00:00:00:00:0C
expect_line "$OUT/guess.log" "$pause_line" 30
check_eq "the first pause" 60 "${BASH_REMATCH[1]}"
_now
paused_at=$_NOW

step "nothing is paired during the pause; the next failure doubles it"
start_node 0 --static-addr C0:00:00:00:00:0D --name testnet --passkey 654321 --off-at-exit
expect_line "$(node_log 0)" "^connected $router" 80
_now
waited=$(( (_NOW - paused_at) / 1000000 ))
echo "the fourth node was connected $waited s after the pause began"
(( waited >= 58 )) || fail "paired again $waited s after a pause of 60 s"
expect_line "$(node_log 0)" "^auth-failed $router " 20
wait_until 30 "a second pause line" pauses_are guess.log 2
check_match "the second pause" "Pairing paused for 120 s" "$(grep -E "$pause_line" "$OUT/guess.log" | tail -1)"
stop_node 0
# A stop during the pause ends the daemon at once.
kill -TERM "$DAEMON"
daemon_wait 30
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/guess.log"

step "a node that pairs right clears the count"
daemon_start reset.log -i hci1 -t 1 -w 1 -a testnet:123456
wrong_node C0:00:00:00:01:0A
wrong_node C0:00:00:00:01:0B
start_node 0 --static-addr C0:00:00:00:01:00 --name testnet --passkey 123456 --leave-after-link
expect_line "$OUT/reset.log" "^Device C0:00:00:00:01:00 connect ok!$" 20
expect_line "$(node_log 0)" '^left' 10
stop_node 0
wrong_node C0:00:00:00:01:0C
wrong_node C0:00:00:00:01:0D
# Five failures within ten minutes, but only two since the success.
expect_no_line "$OUT/reset.log" "$pause_line" 3
wrong_node C0:00:00:00:01:0E
expect_line "$OUT/reset.log" "$pause_line" 30
check_eq "the pause after the success" 60 "${BASH_REMATCH[1]}"
kill -TERM "$DAEMON"
daemon_wait 30
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/reset.log"
echo "PASS"
