# SPDX-License-Identifier: GPL-2.0-or-later
# The measuring run behind tools/measure-many-links (not a CTest scenario): eight nodes and the
# daemon with its default options in authentication mode. How long from the daemon's start until
# all eight are linked, as strangers (eight pairings with the passkey) and as bonded nodes after a
# reboot (the daemon stopped, the router's links gone and its kernel's keys removed, the daemon
# started again: eight encryptions), with the daemon's CPU time and private resident memory at
# eight links. The bed's nodes become visible one at a time (start_linkable_nodes: node j
# advertises once j-1 nodes are linked), so the links come one after another: besides the total,
# each node's time from its advertising's start (the node tool's adv-on; the first node
# advertises before the daemon starts, and its time counts from the start) to its link, and the
# wait from one link to the next node's advertising (the bed's, not the daemon's: a node
# advertises once the router's next connection handle is its own, which may come before the
# previous node is listed). Prints the figures as a markdown table, kept in $OUT/figures.txt;
# fails only when a run does not link its nodes.
. "$TESTBED_LIB"

R=15
n=8
start_controllers 16
power_on $R
lowpan_enable 1
start_linkable_nodes $n $R --name testnet --passkey 123456 --sc --stamp-adv

listed_count() {
    local count=0 line
    while IFS= read -r line; do [ -n "$line" ] && count=$((count + 1)); done <"$CONTROL"
    LISTED=$count
}
# Router unlinked and powered, as after a boot; every node's advertising waits for its turn.
fresh_router() {
    sleep 0.5 | btmgmt --index $R power off >/dev/null
    wait_until 15 "the listing empty" _nothing_listed
    power_on $R >/dev/null
    nap 1 # the nodes' advertising gates close within 0.3 s
}
_nothing_listed() { listed_count; [ "$LISTED" = 0 ]; }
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
# K T: node K's latest adv-on stamp up to T (CLOCK_REALTIME µs).
adv_on_before() {
    local line stamp= t
    while IFS= read -r line; do
        [[ $line == "adv-on "* ]] || continue
        t=${line#adv-on }
        (( t <= $2 )) && stamp=$t
    done <"$(node_log "$1")"
    echo "$stamp"
}
passkeys() {
    local j total=0 c
    for ((j = 1; j <= n; j++)); do
        c=$(grep -c '^passkey-request' "$(node_log "${LINKABLE[$j]}")" || true)
        total=$((total + c))
    done
    echo "$total"
}
# FORMAT NUMBERS...: median and worst (microseconds) in seconds, put into FORMAT.
median_worst() {
    local format=$1
    shift
    printf '%s\n' "$@" | sort -n | awk -v format="$format" 'NF { v[++c] = $1 } END {
        if (c == 0) { printf format, "-", "-"; exit }
        m = c % 2 ? v[(c + 1) / 2] : (v[c / 2] + v[c / 2 + 1]) / 2
        printf format, sprintf("%.3f s", m / 1e6), sprintf("%.3f s", v[c] / 1e6) }'
}
seconds() { awk -v us="$1" 'BEGIN { printf "%.3f", us / 1e6 }'; }

rows=()
# NAME: the daemon started now; until all n nodes are linked, the moment of each link.
run_daemon() {
    local name=$1 j k t0 links=() own=() gaps=() stamp previous
    step "daemon (default options), $name"
    _now
    t0=$_NOW
    "$QUILLOND" -i hci$R -a testnet:123456 >"$OUT/daemon-${name// /-}.log" 2>&1 {_nap_fd}<&- &
    pid=$!
    _set_deadline $(( n * 30 + 30 ))
    for ((k = 1; k <= n; k++)); do
        while listed_count; (( LISTED < k )); do
            _before_deadline || fail "$name: $((k - 1)) of $n nodes linked in $(( n * 30 + 30 )) s"
            nap 0.02
        done
        _now
        links[k]=$_NOW
    done
    local total=$(( links[n] - t0 ))
    local cpu rss
    cpu=$(cpu_seconds $pid) rss=$(private_kb $pid)
    previous=$t0
    for ((j = 1; j <= n; j++)); do
        stamp=$(adv_on_before "${LINKABLE[$j]}" "${links[j]}")
        [ -n "$stamp" ] || fail "$name: node $j linked without its adv-on line"
        # The first node advertises before the daemon starts.
        (( stamp > t0 )) || stamp=$t0
        own+=($(( links[j] - stamp )))
        (( j == 1 )) || gaps+=($(( stamp - previous )))
        previous=${links[j]}
        echo "$name: node $j advertised $(seconds $((stamp - t0))) s after the start, linked $(seconds $((links[j] - stamp))) s later"
    done
    kill -TERM $pid
    wait $pid || true
    rows+=("| $name | $(seconds "$total") s | $(median_worst '%s | %s' "${own[@]}") | $(median_worst '%s / %s' "${gaps[@]}") | $cpu s | $rss kB | $(passkeys) |")
}

rm -f /etc/bluetooth/quillond.bonds
fresh_router
run_daemon "$n strangers"
check_eq "passkey requests" "$n" "$(passkeys)"

step "a reboot: the daemon stopped, the links gone, the kernel's keys removed"
fresh_router
for ((j = 1; j <= n; j++)); do
    addr=${NODE_ADDR[${LINKABLE[$j]}]}
    said=$(sleep 0.5 | btmgmt --index $R unpair -t 1 "$addr" 2>&1 || true)
    [[ $said == *"$addr unpaired"* ]] || fail "hci$R had no keys of $addr to forget: $said"
done
run_daemon "$n bonded after a reboot"
check_eq "passkey requests" "$n" "$(passkeys)"

{
    echo "### $KERNEL-$CONTROLLERS: $n nodes, authentication mode, default options"
    echo
    echo "| run | all linked after the start | a node's link after its advertising: median | worst | the next node's advertising after the previous link (the bed's gate; negative: before it): median / worst | daemon CPU at $n links | private RSS | passkey requests so far |"
    echo "|---|---|---|---|---|---|---|---|"
    printf '%s\n' "${rows[@]}"
} >"$OUT/figures.txt"
echo "----- figures"
cat "$OUT/figures.txt"
echo "PASS"
