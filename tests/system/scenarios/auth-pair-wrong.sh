# SPDX-License-Identifier: GPL-2.0-or-later
# Pairing against the real kernel with a node whose passkey differs from ours: the kernel
# reports Authentication Failed, the pairing says so in its one line ("pairing failed: wrong
# passkey"), nothing is linked, and pair_node returns so that the daemon goes on; the next
# pairing (a new client) fails the same way.
# timeout: 120
# also: 6.12-bt4
. "$TESTBED_LIB"
PROBE=$BUILD/tests/auth/quillon-auth-probe

# The status lines of the kernel's pair-device answers, as btmon decoded them.
pair_answers() { awk '/^      Pair Device \(0x0019\)/ { getline; print }' "$BTMON_LOG"; }
have_answers() { [ "$(pair_answers | wc -l)" -ge "$1" ]; }

start_controllers 2
start_node 1 --passkey 654321
node=${NODE_ADDR[1]}

run "$PROBE" 0 012345 "$node" "$node"
expect_status 0
check_eq "standard error" "" "$RUN_ERR"
expect_line "$(node_log 1)" "^auth-failed "
wait_until 30 "both pair-device answers in btmon's log" have_answers 2
# The one place this scenario depends on the kernel. The probe sends its second Pair Device
# about a millisecond after the first one's answer. 6.1 has taken the failed pairing's link down
# by then (Disconnect Complete before the answer), and the second pairing makes a new link and
# fails as the first did. 6.12 answers first and disconnects after: when the second Pair Device
# comes before the Disconnect Complete, it starts that pairing over the link it is taking down
# and answers Failed (0x03) when the link is gone (measured both ways on 6.12). The daemon never
# pairs a node that soon again: its back-off holds it for a cycle after a failure.
second='Authentication Failed \(0x05\)'
[ "$KERNEL" = 6.12 ] && second='(Authentication Failed \(0x05\)|Failed \(0x03\))'
check_match "pair-device answers" \
    $'^        Status: Authentication Failed \\(0x05\\)\n        Status: '"$second"'$' \
    "$(pair_answers)"
# One line per failed pairing, each saying why, before pair_node returns. The second pairing's
# line follows its answer: "wrong passkey" after the passkey went (Authentication Failed),
# else the kernel's status (6.12's Failed over the link it is taking down).
second_line='wrong passkey'
[ "$KERNEL" = 6.12 ] && second_line='(wrong passkey|Failed)'
check_match "standard output" \
    $'^prepared\nDevice '"$node"$' pairing failed: wrong passkey\nreturned\nDevice '"$node"' pairing failed: '"$second_line"$'\nreturned$' \
    "$RUN_OUT"

step "nothing is linked"
nap 1
check_eq "control file listing" "" "$(lowpan_list)"
expect_no_line "$(node_log 1)" "^l2cap-connected " 0
run_quillond lscon
expect_status 0
[[ ${RUN_OUT,,} == *"${node,,}"* ]] && fail "lscon lists the node whose pairing failed"
true
