# SPDX-License-Identifier: GPL-2.0-or-later
# The daemon with -W against the real kernel and the real whitelist file, also as the file changes
# under it. A node that the whitelist does not list is refused once per appearance, however often
# the discovery reports it again; the listed one (stored in lower case) is linked. A linked node
# that the file no longer lists (edited by hand) is dropped within a cycle, and stays dropped; a
# refused node added with addwl is linked. In authentication mode, a node removed with rmwl while
# it pairs finishes its pairing but is not linked, and is not paired again. A node removed with
# rmwl while its link's traffic is held up (rmwl's close of its channel under way) is dropped
# by the daemon without being left listed.
# timeout: 200
# also: 6.12-bt4
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

# Router last: the kernel's 6LoWPAN connect goes through the newest usable controller.
start_controllers 4
power_on 3
router=$(controller_addr 3)
listed=00:AA:01:00:00:00
whitelist=/etc/bluetooth/quillond.conf

run_quillond addwl "${listed,,}"
expect_status 0

# Two nodes that are not listed (each gone for good once stopped: btvirt carries one LE link of
# the router at a time).
start_node 1 --off-at-exit
start_node 2
b=${NODE_ADDR[1]}
c=${NODE_ADDR[2]}
refusals() { grep -c "^$1 is not in white list$" "$OUT/white.log" || true; }
listed_now() { [[ $(lowpan_list) == *"${1,,} "* ]]; }
not_listed_now() { ! listed_now "$1"; }

step "refused once per appearance, however often reported"
daemon_start white.log -i hci3 -W -t 1 -w 1
expect_line "$OUT/white.log" "^$b is not in white list$" 30
expect_line "$OUT/white.log" "^$c is not in white list$" 30
btmon_sync
reports=$(found_stamps 3 "$b" | wc -l)
# Each discovery of the daemon (one a second) reports the node again.
more_reports() { (( $(found_stamps 3 "$b" | wc -l) >= reports + 3 )); }
wait_until 60 "three more reports of $b" more_reports
check_eq "refusals of $b" 1 "$(refusals "$b")"
check_eq "refusals of $c" 1 "$(refusals "$c")"

step "the listed node is linked"
start_node 0 --off-at-exit
check_eq "the listed node" "$listed" "${NODE_ADDR[0]}"
# (Known from the file, it may be linked through the kernel's connection list, without a lookup
# of its own: no line says that it is in the whitelist then.)
expect_line "$OUT/white.log" "^Device $listed connect ok!$" 30
expect_line "$(node_log 0)" "^l2cap-connected $router" 10
wait_until 30 "$listed listed" listed_now "$listed"

step "the file no longer lists the linked node (edited by hand): dropped within a cycle"
# Another node's record in its place, the way an administrator's editor writes it: a new file
# renamed over the old one (written in place, the daemon may read it half-written, empty for a
# moment, and count two changes).
printf '# edited by hand\n{\n\taddress="00:AA:01:09:00:09"\n}\n' >"$whitelist.new"
mv "$whitelist.new" "$whitelist"
# The address as the kernel's listing gives it (lower case).
expect_line "$OUT/white.log" "^Device ($listed|${listed,,}) is no longer in the white list$" 15
expect_line "$OUT/white.log" "^Device ($listed|${listed,,}) disconnect ok!$" 10
expect_line "$(node_log 0)" "^l2cap-disconnected $router" 10
wait_until 10 "$listed gone from the listing" not_listed_now "$listed"
# It still advertises, and the daemon's discoveries report it: it stays out.
btmon_sync
reports=$(found_stamps 3 "$listed" | wc -l)
more_reports() { (( $(found_stamps 3 "$listed" | wc -l) >= reports + 3 )); }
wait_until 60 "three more reports of $listed" more_reports
not_listed_now "$listed" || fail "$listed was linked again"
# One connect request for it, taken: a request over the LE link that the kernel made for its
# connection list is refused while 6lowpan_enable is 0 (as it is here, and on a router without
# authentication), which a daemon that asks for one then would show as "connect fail!".
check_eq "connect requests for $listed" "Device $listed connect ok!" \
    "$(grep "^Device $listed connect" "$OUT/white.log")"
stop_node 0

step "a refused node added with addwl is linked"
run_quillond addwl "$b"
expect_status 0
# Heard all along, refused in this appearance: the changed whitelist makes it welcome.
expect_line "$OUT/white.log" "^Device $b connect ok!$" 15
expect_line "$(node_log 1)" "^l2cap-connected $router" 10
wait_until 30 "$b listed" listed_now "$b"
kill -INT "$DAEMON"
daemon_wait 30
check_eq "status after SIGINT" 0 "$DAEMON_STATUS"
cat "$OUT/white.log"
# Once in its appearance, and once more after each change of the whitelist (the hand edit, the
# addwl), which makes every node in view be weighed again.
check_eq "refusals of $c" 3 "$(refusals "$c")"
expect_no_line "$OUT/white.log" "^Device $c" 0
expect_no_line "$(node_log 2)" '^(connected|l2cap-connected)' 0
run_quillond lscon
expect_out "${b,,}"

step "authentication mode: rmwl while the node pairs"
stop_node 1
wait_until 30 "$b gone from the listing" not_listed_now "$b"
lowpan_enable 1
run_quillond addwl "$listed"
expect_status 0
# The node answers its passkey request 4 s late: time for rmwl meanwhile.
start_node 0 --name testnet --passkey 123456 --passkey-delay 4000
daemon_start pairing.log -i hci3 -W -a testnet:123456 -t 1 -w 1
expect_line "$(node_log 0)" "^passkey-request $router" 30
run_quillond rmwl "$listed"
expect_status 0
expect_line "$(node_log 0)" "^passkey-reply $router 123456$" 10
# The pairing is done, with the passkey; the whitelist decides at its end.
expect_line "$OUT/pairing.log" "^Device $listed is no longer in the white list: not linked$" 20
# Still advertising, still reported: neither paired again nor linked.
btmon_sync
reports=$(found_stamps 3 "$listed" | wc -l)
wait_until 60 "three more reports of $listed" more_reports
check_eq "passkey requests $listed saw in this run" 1 \
    "$(grep -c "^passkey-request $router" "$(node_log 0)")"
kill -TERM "$DAEMON"
daemon_wait 30
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/pairing.log"
expect_no_line "$(node_log 0)" '^l2cap-(request|connected)' 0
expect_no_line "$OUT/pairing.log" "^Device $listed connect" 0
run_quillond lscon
expect_out ""

step "rmwl while the link's traffic is held up: dropped, not left listed"
# A second close of a 6LoWPAN channel whose close is under way makes the kernel delete the
# channel without the 6LoWPAN module hearing of it: the node stays listed, and bt0 up, for good.
# rmwl's close is under way until the node answers; holding btvirt (every controller's traffic)
# keeps it so while the daemon's next cycle finds the node gone from the file.
daemon_start held.log -i hci3 -W -t 1 -w 1
run_quillond addwl "$c"
expect_status 0
expect_line "$OUT/held.log" "^Device $c connect ok!$" 30
wait_until 30 "$c listed" listed_now "$c"
kill -STOP "$BTVIRT_PID"
run_quillond rmwl "$c"
expect_status 0
if ! _scan "$OUT/held.log" "^Device ($c|${c,,}) is no longer in the white list$" 15; then
    kill -CONT "$BTVIRT_PID"
    fail "the daemon did not drop $c while its traffic was held"
fi
kill -CONT "$BTVIRT_PID"
wait_until 30 "$c gone from the listing" not_listed_now "$c"
wait_no_netdev bt0 30
kill -TERM "$DAEMON"
daemon_wait 30
cat "$OUT/held.log"
echo "PASS"
