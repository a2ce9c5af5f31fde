# SPDX-License-Identifier: GPL-2.0-or-later
# The soak run behind tools/soak: SOAK_CYCLES relinks of a bonded node in authentication mode,
# with the daemon's default options. The node is paired once; then, again and again, it leaves
# (powered off: its link goes) and comes back, and the daemon links it again by encryption with
# its kept key (the kernel connects it from the daemon's connection list). Prints the daemon's
# private resident memory, open descriptors and CPU time at intervals, and fails when the
# descriptors grow or the memory does by more than SOAK_RSS_SLACK_KB (default 64 kB) between the
# fifth relink and the last, or when a relink does not come at all. Run it through tools/soak,
# which sets the count.
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

cycles=${SOAK_CYCLES:?set by tools/soak}
slack_kb=${SOAK_RSS_SLACK_KB:-64}
first=5
(( cycles > first )) || fail "SOAK_CYCLES must be more than $first"
every=$(( cycles / 10 > first ? cycles / 10 : first ))

start_controllers 2
power_on 1
lowpan_enable 1
start_node 0 --name testnet --passkey 123456 --sc
node=${NODE_ADDR[0]}

# Builtins only while polling: under emulation every process start costs ~0.1 s.
listed() {
    local line
    while IFS= read -r line; do [[ $line == "${node,,} "* ]] && return 0; done <"$CONTROL"
    return 1
}
# listed|unlisted T WHAT: polls the listing until the node is (not) in it.
await() {
    local want=$1
    _set_deadline "$2"
    until { [ "$want" = listed ] && listed; } || { [ "$want" = unlisted ] && ! listed; }; do
        _before_deadline || fail "$3: not within $2 s"
        nap 0.02
    done
}
private_kb() {
    awk '/^Private_(Clean|Dirty):/ { kb += $2 } END { print kb }' "/proc/$DAEMON/smaps_rollup"
}
descriptors() { ls "/proc/$DAEMON/fd" | wc -l; }
# The fewest over about a second: a relink opens a socket of its own for a moment (the
# encryption's), so one look may land on it.
descriptors_at_rest() {
    local n fewest=1000000
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        n=$(descriptors)
        if (( n < fewest )); then fewest=$n; fi
        nap 0.1
    done
    echo "$fewest"
}
# The daemon's time on the CPU so far, in microseconds (/proc/PID/schedstat: nanoseconds; the
# clock ticks of /proc/PID/stat are too coarse for a relink).
cpu_us() {
    local ns _
    read -r ns _ <"/proc/$DAEMON/schedstat"
    echo $(( ns / 1000 ))
}

daemon_start soak.log -i hci1 -a testnet:123456
await listed 60 "the first link (a pairing)"
_now
started=$_NOW
done_relinks=0 last_relinks=0 last_cpu=$(cpu_us)
sample() {
    local cpu wall
    cpu=$(cpu_us)
    _now
    wall=$(( (_NOW - started) / 1000000 ))
    printf 'soak: %5d relinks  private RSS %5d kB  descriptors %2d  CPU %7.1f ms  %5.2f ms/relink since last  %4d s\n' \
        "$done_relinks" "$(private_kb)" "$(descriptors)" "$(awk -v c="$cpu" 'BEGIN { print c / 1000 }')" \
        "$(awk -v c=$((cpu - last_cpu)) -v n=$((done_relinks - last_relinks)) 'BEGIN { print n ? c / n / 1000 : 0 }')" "$wall"
    last_relinks=$done_relinks last_cpu=$cpu
}
# The node leaves (SIGUSR1: advertising removed, powered off) and comes back (SIGUSR2: powered
# on, advertising). A return signalled while it still leaves waits for its next tick.
relink() {
    kill -USR1 "${NODE_PID[0]}"
    await unlisted 30 "relink $((done_relinks + 1)): the link gone"
    kill -USR2 "${NODE_PID[0]}"
    # A relink takes well under a second under emulation; one that never comes fails here.
    await listed 30 "relink $((done_relinks + 1))"
    done_relinks=$((done_relinks + 1))
}

while (( done_relinks < first )); do relink; done
sample
early_fds=$(descriptors_at_rest) early_kb=$(private_kb)
while (( done_relinks < cycles )); do
    relink
    if (( done_relinks % every == 0 || done_relinks == cycles )); then sample; fi
done
late_fds=$(descriptors_at_rest) late_kb=$(private_kb)
grep -E '^(Rss|Pss|Private_Clean|Private_Dirty|Shared_Clean):' "/proc/$DAEMON/smaps_rollup" | tr -s ' ' | sed 's/^/soak:   /'
ls -l "/proc/$DAEMON/fd" | sed 's/^/soak:   /'
kill -TERM "$DAEMON"
daemon_wait 15
check_eq "open descriptors after $first and after $done_relinks relinks" "$early_fds" "$late_fds"
(( late_kb <= early_kb + slack_kb )) ||
    fail "private RSS grew from $early_kb kB to $late_kb kB (more than $slack_kb kB)"
echo "soak: the node left $(grep -c '^left$' "$(node_log 0)" || true) times and came back $(grep -c '^back$' "$(node_log 0)" || true) times, saw $(grep -c '^passkey-request' "$(node_log 0)" || true) passkey request(s) (the first link's pairing; a relink is an encryption) and $(grep -c '^l2cap-connected' "$(node_log 0)" || true) links"
echo "PASS"
