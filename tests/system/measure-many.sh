# SPDX-License-Identifier: GPL-2.0-or-later
# The measuring run behind tools/measure-many-links (not a CTest scenario): how long the daemon
# takes from its start until N nodes are linked, N = 1, 4 and 8, in authentication mode, with
# the default options and with -t 1 -w 1; at 8 links also the daemon's CPU time and private
# resident memory. Prints one line per run; fails only when a run does not link its nodes.
. "$TESTBED_LIB"

R=15
start_controllers 16
power_on $R
lowpan_enable 1
start_linkable_nodes 8 $R --name testnet --passkey 123456

listed_count() {
    local n=0 line
    while IFS= read -r line; do [ -n "$line" ] && n=$((n + 1)); done <"$CONTROL"
    echo "$n"
}
at_least() { (( $(listed_count) >= $1 )); }

# Nodes present: 1..N of the eight; the others are away (powered off).
present=8
keep_nodes() {
    local n=$1 j
    for ((j = present; j > n; j--)); do node_leave "${LINKABLE[$j]}"; done
    for ((j = present + 1; j <= n; j++)); do node_return "${LINKABLE[$j]}"; done
    present=$n
}

# Router unlinked and powered, as after a boot; every node's advertising waits for its turn.
fresh_router() {
    sleep 0.5 | btmgmt --index $R power off >/dev/null
    wait_until 15 "the listing empty" test "$(listed_count)" = 0
    power_on $R >/dev/null
    nap 1 # the nodes' advertising gates close within 0.3 s
}

clock_ticks=$(getconf CLK_TCK)
cpu_seconds() {
    local f
    read -ra f <"/proc/$1/stat"
    # utime and stime are fields 14 and 15 (after "pid (comm) state ...").
    awk -v u="${f[13]}" -v s="${f[14]}" -v hz="$clock_ticks" 'BEGIN { printf "%.2f", (u + s) / hz }'
}
private_kb() {
    awk '/^Private_(Clean|Dirty):/ { kb += $2 } END { print kb }' "/proc/$1/smaps_rollup"
}

results=()
for options in "" "-t 1 -w 1"; do
    interval=10
    [ -n "$options" ] && interval=1
    for n in 8 4 1; do
        keep_nodes $n
        fresh_router
        step "daemon ${options:-(default options)}, $n node(s)"
        _now
        t0=$_NOW
        # shellcheck disable=SC2086  # the options are words
        "$QUILLOND" -i hci$R $options -a testnet:123456 >"$OUT/daemon-$n${options:+-fast}.log" \
            2>&1 {_nap_fd}<&- &
        pid=$!
        limit=$(( n * (interval + 10) + 30 ))
        wait_until "$limit" "$n node(s) linked" at_least "$n"
        _now
        elapsed=$(( (_NOW - t0) / 1000 )) # ms
        # One link per cycle: N-1 pauses of -t, and N scans, pairings and connects.
        pauses=$(( (n - 1) * interval * 1000 ))
        rest=$(( elapsed - pauses ))
        line=$(printf '%-18s N=%d: all linked after %d.%03d s = %d pauses of %d s + %d.%03d s' \
            "${options:-default options}" "$n" $((elapsed / 1000)) $((elapsed % 1000)) $((n - 1)) \
            "$interval" $((rest / 1000)) $((rest % 1000)))
        line+=$(printf " for the links' scans, pairings and connects (%d ms a link)" $((rest / n)))
        if [ "$n" = 8 ]; then
            line+=$(printf '; daemon CPU %s s, private RSS %s kB' "$(cpu_seconds $pid)" \
                "$(private_kb $pid)")
        fi
        echo "$line"
        results+=("$line")
        kill -TERM $pid
        wait $pid || true
    done
    keep_nodes 8
done

echo "----- kernel $KERNEL, $CONTROLLERS controllers (software emulation: CPU times are inflated)"
printf '%s\n' "${results[@]}"
