# SPDX-License-Identifier: GPL-2.0-or-later
# The node tool's passkey answers against the kernel's LE pairing (both sides KeyboardOnly,
# passkey entry): the same passkey pairs (legacy, and Secure Connections, which needs the
# kernel's ECDH), a wrong or refused one fails.
. "$TESTBED_LIB"

start_controllers 2
start_node 1 --passkey 123456
node=${NODE_ADDR[1]}
router=$(controller_addr 0)

step "same passkey"
run "$NODE" --index 0 --pair "$node" --passkey 123456
expect_status 0
check_match "router side" "passkey-reply $node 123456"$'\n'".*pair-result $node status=0x00" "$RUN_OUT"
expect_line "$(node_log 1)" "^passkey-reply $router 123456\$" 30
expect_line "$(node_log 1)" "^paired $router " 30

stop_node 1
start_node 1 --passkey 123456 --sc
step "same passkey, LE Secure Connections on both sides"
run "$NODE" --index 0 --pair "$node" --passkey 123456 --sc
expect_status 0
check_match "router side" "paired $node key-type=3"$'\n'"pair-result $node status=0x00" "$RUN_OUT"

stop_node 1
start_node 1 --passkey 654321
step "different passkey"
run "$NODE" --index 0 --pair "$node" --passkey 123456
expect_status 0
check_match "router side" "pair-result $node status=0x05" "$RUN_OUT"
expect_line "$(node_log 1)" "^auth-failed $router " 30

stop_node 1
start_node 1 --reject
step "node rejects"
run "$NODE" --index 0 --pair "$node" --passkey 123456
check_match "router side" "pair-result $node status=0x0[45]" "$RUN_OUT"
expect_line "$(node_log 1)" "^passkey-reject $router\$" 30
