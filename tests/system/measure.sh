# SPDX-License-Identifier: GPL-2.0-or-later
# The measuring run behind tools/measure-links (not a CTest scenario): on this guest's kernel and
# controllers, the time from a node's first advertisement to its link in the kernel's listing,
# MEASURE_TRIALS times (default 10) in mode 0 and in authentication mode, with the daemon's
# -t MEASURE_INTERVAL (default 1) and -w MEASURE_WINDOW (default 2); the daemon's CPU time per
# idle cycle (a scan that finds nothing, and the pause); its wake-ups during a pause. Prints the
# figures and keeps them in $OUT/figures.txt. Times are the guest's clock under software
# emulation: several times what a router's CPU takes.
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

trials=${MEASURE_TRIALS:-10}
interval=${MEASURE_INTERVAL:-1}
window=${MEASURE_WINDOW:-2}
figures=$OUT/figures.txt
: >"$figures"
say() { echo "measure: $*" | tee -a "$figures"; }

# Router last: the kernel's 6LoWPAN connect goes through the newest usable controller.
start_controllers 3
power_on 2
router=$(controller_addr 2)
# Connects over the LE link a pairing leaves up need 6LoWPAN enabled; mode 0 links either way.
lowpan_enable 1

listed() { [[ $(lowpan_list) == *"${1,,} "* ]]; }
no_le_connection() { ! hcitool -i hci2 con | grep -q LE; }
exec_ns() { read -r ns _ <"/proc/$DAEMON/schedstat"; echo "$ns"; }
switches() {
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n }' "/proc/$DAEMON/status"
}
# The median and the worst of the numbers on standard input (milliseconds).
median_worst() {
    sort -n | awk '{ v[NR] = $1 } END {
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "median %.2f s, worst %.2f s", m / 1000, v[NR] / 1000 }'
}

# MODE-NAME ARGS...: the daemon with ARGS; TRIALS times a fresh node on hci0 until it is listed.
link_times() {
    local name=$1 k t0 times=()
    shift
    daemon_start "measure-$name.log" -i hci2 -t "$interval" -w "$window" "$@"
    nap 2
    for ((k = 1; k <= trials; k++)); do
        start_node 0 --name testnet --passkey 123456
        _now
        t0=$_NOW
        _set_deadline 60
        until listed "${NODE_ADDR[0]}"; do
            _before_deadline || fail "$name: trial $k: ${NODE_ADDR[0]} not listed within 60 s"
            nap 0.05
        done
        _now
        times+=($(( (_NOW - t0) / 1000 )))
        echo "$name trial $k: ${times[-1]} ms"
        # The node goes: its link drops, and nothing is left for the next trial.
        stop_node 0
        sleep 0.5 | btmgmt --index 0 clr-adv >/dev/null 2>&1
        sleep 0.5 | btmgmt --index 0 power off >/dev/null 2>&1
        wait_until 20 "$name: trial $k: the link gone" test -z "$(lowpan_list)"
        wait_until 20 "$name: trial $k: no LE connection left" no_le_connection
    done
    say "$name: first advertisement to listed link, $trials nodes: $(printf '%s\n' "${times[@]}" | median_worst)"

    # Idle cycles: nobody advertises now. The cycle's length comes from the time stamps of the
    # daemon's discoveries in btmon's log, once btmon has caught up (it lags under load).
    local ns0 ns period
    nap 2
    ns0=$(exec_ns)
    nap 20
    ns=$(( $(exec_ns) - ns0 ))
    nap 3
    period=$(grep "MGMT Command: Start Service Dis.*\[hci2\]" "$BTMON_LOG" | tail -n 6 |
        awk '{ t[NR] = $NF } END { if (NR > 1) printf "%.3f", (t[NR] - t[1]) / (NR - 1) }')
    [ -n "$period" ] || fail "$name: no cycles to time"
    say "$name: CPU time per idle cycle: $(awk -v ns="$ns" -v p="$period" 'BEGIN { printf "%.2f", ns / (20 / p) / 1e6 }') ms (a cycle of -t $interval -w $window takes $period s)"
    kill -TERM "$DAEMON"
    daemon_wait 5
}

step "mode 0"
link_times "mode 0"
step "authentication"
link_times "authentication" -a testnet:123456

step "wake-ups during a pause"
daemon_start measure-pause.log -i hci2 -t 30 -w 1
# The first scan ends within its window; then the pause.
nap 4
scans=$(daemon_scans 2) before=$(switches) ns0=$(exec_ns)
nap 20
after=$(switches) ns=$(( $(exec_ns) - ns0 ))
check_eq "scans during the pause" "$scans" "$(daemon_scans 2)"
say "wake-ups during 20 s of a pause: $(( after - before )) (CPU time $(( ns / 1000 )) us)"
kill -TERM "$DAEMON"
daemon_wait 5
echo "PASS"
