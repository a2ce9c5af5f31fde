# SPDX-License-Identifier: GPL-2.0-or-later
# The soak run behind tools/soak: SOAK_CYCLES daemon cycles with a pairing and a connect request
# in each. Prints the
# daemon's private resident memory, open descriptors and CPU time at intervals, and fails when
# the descriptors grow or the memory does by more than SOAK_RSS_SLACK_KB (default 64 kB) between
# the first sample and the last. Run it through tools/soak, which sets the cycle count.
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

cycles=${SOAK_CYCLES:?set by tools/soak}
slack_kb=${SOAK_RSS_SLACK_KB:-64}
first=5
(( cycles > first )) || fail "SOAK_CYCLES must be more than $first"
every=$(( cycles / 10 > first ? cycles / 10 : first ))

start_controllers 3
power_on 2
lowpan_enable 1
# The node pairs but has no IPSP listener: every cycle runs a pairing that succeeds and a connect
# request that the kernel takes, and as no link comes up the node is tried again in the next
# cycle. (A node whose pairing fails would be passed over for a while after each failure, and
# one that stays linked is passed over for good.)
start_node 0 --name testnet --passkey 123456 --no-listen

# Each cycle ends its pairing with the connect request; the daemon's log stays small.
pairings() { grep -c 'connect ok!$' "$OUT/soak.log" || true; }
at_least() { (( $(pairings) >= $1 )); }
private_kb() {
    awk '/^Private_(Clean|Dirty):/ { kb += $2 } END { print kb }' "/proc/$DAEMON/smaps_rollup"
}
descriptors() { ls "/proc/$DAEMON/fd" | wc -l; }
# The fewest over about a second, a whole cycle: a cycle opens sockets of its own for a moment
# (the count check, a pairing's management client), so one look may land on one of them.
descriptors_at_rest() {
    local n fewest=1000000
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        n=$(descriptors)
        if (( n < fewest )); then fewest=$n; fi
        nap 0.1
    done
    echo "$fewest"
}
ticks_per_s=$(getconf CLK_TCK)
cpu_ms() { # user + system time of the daemon
    local stat rest
    stat=$(<"/proc/$DAEMON/stat")
    rest=${stat##*) }
    read -r -a fields <<<"$rest"
    echo $(( (fields[11] + fields[12]) * 1000 / ticks_per_s ))
}

daemon_start soak.log -i hci2 -t 1 -w 1 -a testnet:123456
_now
started=$_NOW
last_cycles=0 last_cpu=0
sample() {
    local n cpu wall
    n=$(pairings) cpu=$(cpu_ms)
    _now
    wall=$(( (_NOW - started) / 1000000 ))
    printf 'soak: %5d cycles  private RSS %5d kB  descriptors %2d  CPU %6d ms  %5.1f ms/cycle since last  %5d s\n' \
        "$n" "$(private_kb)" "$(descriptors)" "$cpu" \
        "$(awk -v c=$((cpu - last_cpu)) -v n=$((n - last_cycles)) 'BEGIN { print n ? c / n : 0 }')" "$wall"
    last_cycles=$n last_cpu=$cpu
}

# About three seconds a cycle under software emulation (scan, pairing, pause); a stalled daemon
# fails the wait.
wait_until 60 "$first pairings" at_least "$first"
sample
early_fds=$(descriptors_at_rest) early_kb=$(private_kb)
for (( target = every; target <= cycles; target += every )); do
    (( target > first )) || continue
    wait_until $(( every * 10 )) "$target pairings" at_least "$target"
    sample
done
if (( last_cycles < cycles )); then
    wait_until $(( every * 10 )) "$cycles pairings" at_least "$cycles"
    sample
fi
late_fds=$(descriptors_at_rest) late_kb=$(private_kb)
grep -E '^(Rss|Pss|Private_Clean|Private_Dirty|Shared_Clean):' "/proc/$DAEMON/smaps_rollup" | tr -s ' ' | sed 's/^/soak:   /'
ls -l "/proc/$DAEMON/fd" | sed 's/^/soak:   /'
kill -TERM "$DAEMON"
daemon_wait 2
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
check_eq "open descriptors after $first and after $last_cycles cycles" "$early_fds" "$late_fds"
(( late_kb <= early_kb + slack_kb )) ||
    fail "private RSS grew from $early_kb kB to $late_kb kB (more than $slack_kb kB)"
echo "soak: the node saw $(grep -c '^passkey-request' "$(node_log 0)" || true) passkey requests (a pairing over a link that is still encrypted needs none); $(pairings) connect requests were taken"
expect_no_line "$(node_log 0)" '^l2cap-connected' 0
echo "PASS"
