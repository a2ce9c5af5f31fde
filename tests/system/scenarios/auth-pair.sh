# SPDX-License-Identifier: GPL-2.0-or-later
# Pairing against the real kernel with the node's passkey equal to ours: the pairing succeeds
# and the node is linked through the 6LoWPAN control file.
# timeout: 120
# also: 6.12-bt4
. "$TESTBED_LIB"
PROBE=$BUILD/tests/auth/quillon-auth-probe

# The status lines of the kernel's pair-device answers, as btmon decoded them.
pair_answers() { awk '/^      Pair Device \(0x0019\)/ { getline; print }' "$BTMON_LOG"; }
have_answers() { [ "$(pair_answers | wc -l)" -ge "$1" ]; }

listed() { [[ $(lowpan_list) == *"${1,,} (type 1)"* ]]; }

start_controllers 2
start_node 1 --passkey 012345
node=${NODE_ADDR[1]}
# The pairing leaves its LE link up, and the kernel refuses a 6LoWPAN connect over an existing
# link (EINVAL) unless 6LoWPAN is enabled: a router running in authentication mode needs this.
lowpan_enable 1

run "$PROBE" 0 012345 "$node"
expect_status 0
expect_out $'prepared\nDevice '"$node"$' connect ok!\nreturned'
check_eq "standard error" "" "$RUN_ERR"
# The node was asked for the passkey as well: both sides entered it, and the kernel agreed.
expect_line "$(node_log 1)" "^passkey-reply "
wait_until 30 "the pair-device answer in btmon's log" have_answers 1
check_eq "pair-device answer" "        Status: Success (0x00)" "$(pair_answers)"

step "the node is linked"
wait_until 30 "$node in the control file's listing" listed "$node"
expect_line "$(node_log 1)" "^l2cap-connected "
run_quillond lscon
expect_status 0
check_match "lscon" "${node,,}|${node^^}" "$RUN_OUT"
