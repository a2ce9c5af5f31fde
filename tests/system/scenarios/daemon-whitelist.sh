# The daemon with -W against the real kernel and the real whitelist file: a node that is not
# listed is refused every time it is found, the listed one (stored in lower case) is connected.
# timeout: 120
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

start_controllers 3
hciconfig hci2 up
router=$(controller_addr 2)

run_quillond addwl 00:aa:01:00:00:00
expect_status 0

start_node 1
daemon_start white.log -i hci2 -W -t 1 -w 2
refusals() { (( $(grep -c "^${NODE_ADDR[1]} is not in white list$" "$OUT/white.log") >= $1 )); }
# Refused in every cycle: nothing remembers a refusal.
wait_until 15 "node 1 refused in two cycles" refusals 2

start_node 0
expect_line "$OUT/white.log" "^${NODE_ADDR[0]} is in white list$" 15
expect_line "$OUT/white.log" "^Device ${NODE_ADDR[0]} connect ok!$" 5
expect_line "$(node_log 0)" "^l2cap-connected $router" 10
kill -INT "$DAEMON"
daemon_wait 15
check_eq "status after SIGINT" 0 "$DAEMON_STATUS"
cat "$OUT/white.log"
expect_no_line "$OUT/white.log" "^Device ${NODE_ADDR[1]}" 0
expect_no_line "$(node_log 1)" '^(connected|l2cap-connected)' 0
run_quillond lscon
expect_out "${NODE_ADDR[0],,}"
echo "PASS"
