# Fifty daemon cycles with a pairing in each: the daemon's private resident memory and its open
# descriptors, printed after a few cycles and after fifty. The descriptor count must stay flat.
# timeout: 240
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

start_controllers 3
hciconfig hci2 up
router=$(controller_addr 2)
lowpan_enable 1
# The node pairs but has no IPSP listener: every cycle runs a pairing that succeeds and a connect
# request that the kernel takes, and as no link comes up the node is tried again in the next
# cycle. (A node whose pairing fails would be passed over for a while after each failure, and
# one that stays linked is passed over for good.)
start_node 0 --name testnet --passkey 123456 --no-listen

pairings() { grep -c 'MGMT Command: Pair Device.*\[hci2\]' "$OUT/btmon.log" || true; }
at_least() { (( $(pairings) >= $1 )); }
# Private_Clean + Private_Dirty of the daemon, in kB.
private_kb() {
    awk '/^Private_(Clean|Dirty):/ { kb += $2 } END { print kb }' "/proc/$DAEMON/smaps_rollup"
}
descriptors() { ls "/proc/$DAEMON/fd" | wc -l; }
sample() {
    local label=$1
    echo "soak: $label: $(pairings) pairings, private RSS $(private_kb) kB, $(descriptors) open descriptors"
    grep -E '^(Rss|Pss|Private_Clean|Private_Dirty|Shared_Clean):' "/proc/$DAEMON/smaps_rollup" | tr -s ' ' | sed 's/^/soak:   /'
}

daemon_start soak.log -i hci2 -t 1 -w 1 -a testnet:123456
wait_until 30 "five pairings" at_least 5
early_fds=$(descriptors)
sample "after 5 cycles"
wait_until 200 "fifty pairings" at_least 50
late_fds=$(descriptors)
sample "after 50 cycles"
ls -l "/proc/$DAEMON/fd" | sed 's/^/soak:   /'
kill -INT "$DAEMON"
daemon_wait 15
check_eq "status after SIGINT" 0 "$DAEMON_STATUS"
check_eq "open descriptors after 5 and after 50 cycles" "$early_fds" "$late_fds"
echo "soak: the node saw $(grep -c '^passkey-request' "$(node_log 0)" || true) passkey requests (a pairing over a link that is still encrypted needs none); $(grep -c 'connect ok!$' "$OUT/soak.log" || true) connect requests were taken"
expect_no_line "$(node_log 0)" '^l2cap-connected' 0
echo "PASS"
