# SPDX-License-Identifier: GPL-2.0-or-later
# The measuring run behind tools/measure-links (not a CTest scenario): the daemon with its default
# options (-t 10 -w 5) on this guest's kernel and controllers. Prints figures and keeps them, as
# markdown tables, in $OUT/figures.txt; fails only when something it measures does not happen.
# Parts (MEASURE_PARTS, default all, in this order):
#   links    a node that starts advertising at six moments of the daemon's cycle (0.5, 2, 3.5, 5,
#            6.5 and 8.5 s after a tick; the cycle timer is the daemon's timerfd that repeats
#            every -t seconds, and /proc/PID/fdinfo tells how long it has to its next tick),
#            MEASURE_TRIALS times each (default 3), a fresh static random address each time, in
#            mode 0 and in authentication mode, with the node tool's --adv-interval 100 and 1280:
#            the time from its advertising's start (the node tool's adv-on stamp) to its link in
#            the kernel's listing, median and worst; and, of the same trials, from the start to
#            the router's first Device Found of it (a management socket of mgmt-probe's)
#   relink   a linked node leaves (powered off) and comes back, MEASURE_RELINKS times (default 5):
#            unbonded in mode 0, bonded in authentication mode (linked again by encryption)
#   reboot   the daemon stopped, the node gone, the router's kernel keys of it removed
#            (btmgmt unpair), the node back, the daemon started: from the start to the link,
#            MEASURE_RELINKS times
#   cpu      the daemon's CPU time (/proc/PID/schedstat) and wake-ups (voluntary and
#            nonvoluntary context switches, /proc/PID/status) per minute over MEASURE_SPAN
#            seconds (default 60): idle (nothing advertises), among 10 strangers that advertise
#            the IP Support Service with another network name, among 10 that do not advertise it;
#            mode 0 (with -W and a whitelist that lists none of them: without it every node with
#            the service is one of ours) and authentication mode; the Device Found events of the
#            router per minute beside it
#   monitor  the alternative the daemon did not take: an Advertisement Patterns Monitor (AD type
#            0x03, value 20 18) in the same crowds, its ADV Monitor Device Found events per minute
#            with the daemon stopped, and with the daemon running beside it: the daemon's Device
#            Found events, CPU time and wake-ups per minute. The virtual controllers report an
#            advertiser only as its advertising or a scan switches on, so the crowd's nodes
#            switch their advertising off and on every MEASURE_CROWD_INTERVAL ms (default 1280,
#            the kernel's own advertising interval) to stand in for the advertising events
# Times are the guest's clock under software emulation: several times what a router's CPU takes.
# timeout: 3600
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

parts=${MEASURE_PARTS:-links relink reboot cpu monitor}
trials=${MEASURE_TRIALS:-3}
relinks=${MEASURE_RELINKS:-5}
span=${MEASURE_SPAN:-60}
crowd_interval=${MEASURE_CROWD_INTERVAL:-1280}
phases=(0.5 2 3.5 5 6.5 8.5)
cycle_s=10 # the daemon's default -t
figures=$OUT/figures.txt
: >"$figures"
part() { [[ " $parts " == *" $1 "* ]]; }

# hci0..hci9 the crowd, hci10 the nodes of the links part (static addresses), hci11 the node
# that relinks, hci12 the router (the newest: the kernel's 6LoWPAN connect goes through the
# newest usable controller).
C=10 B=11 R=12
crowd=(0 1 2 3 4 5 6 7 8 9)
start_controllers 13
power_on $R
lowpan_enable 1
passkey=123456
auth=(-a "testnet:$passkey")

# ---- Helpers (builtins where they poll: under emulation a process start costs ~0.1 s) ----

# ADDRESS: whether the kernel lists ADDRESS as linked.
listed() {
    local line want=${1,,}
    while IFS= read -r line; do
        [[ $line == "$want "* ]] && return 0
    done <"$CONTROL"
    return 1
}
nothing_listed() {
    local line
    while IFS= read -r line; do [ -n "$line" ] && return 1; done <"$CONTROL"
    return 0
}
no_le_connection() { ! hcitool -i hci$R con | grep -q LE; }
# ADDRESS T: waits until ADDRESS is listed; its moment (CLOCK_REALTIME µs) in LISTED_AT.
await_listed() {
    _set_deadline "$2"
    until listed "$1"; do
        _before_deadline || fail "$1 not listed within $2 s"
        nap 0.02
    done
    _now
    LISTED_AT=$_NOW
}
# The node's advertising gone, its link gone, nothing left under way for the next trial.
await_unlinked() {
    wait_until 30 "the link gone" nothing_listed
    wait_until 30 "no LE connection left" no_le_connection
}
# K COUNT: the adv-on stamp of node K after its COUNT-th one (waits for it), in ADV_ON.
adv_on_after() {
    _await_nth_line "$(node_log "$1")" '^adv-on ' $(($2 + 1)) 30
    local line
    line=$(grep '^adv-on ' "$(node_log "$1")" | sed -n "$(($2 + 1))p")
    ADV_ON=${line#adv-on }
}
adv_ons() { grep -c '^adv-on ' "$(node_log "$1")" || true; }
passkeys() { grep -c '^passkey-request' "$(node_log "$1")" || true; }

# Microseconds until the daemon's next cycle tick, in LEFT_US: its cycle timer is the timerfd
# that repeats every -t seconds (the discovery's window timer does not repeat).
cycle_left() {
    local f line value interval s ns
    for f in /proc/"$DAEMON"/fdinfo/*; do
        value= interval=
        while IFS= read -r line; do
            case $line in
                it_value:*) value=${line#*(} ;;
                it_interval:*) interval=${line#*(} ;;
            esac
        done <"$f" 2>/dev/null || continue
        [ "$interval" = "$cycle_s, 0)" ] || continue
        s=${value%%,*} ns=${value#*, }
        ns=${ns%)}
        LEFT_US=$(( s * 1000000 + ns / 1000 ))
        return 0
    done
    fail "no cycle timer of $cycle_s s among the daemon's descriptors"
}

exec_ns() { local ns _; read -r ns _ <"/proc/$DAEMON/schedstat"; echo "$ns"; }
switches() {
    local key value n=0
    while read -r key value; do
        case $key in voluntary_ctxt_switches: | nonvoluntary_ctxt_switches:) n=$((n + value)) ;; esac
    done <"/proc/$DAEMON/status"
    echo "$n"
}

# FORMAT NUMBERS...: the median and the worst of the numbers (microseconds), in seconds, put
# into FORMAT (printf: two %s).
median_worst() {
    local format=$1
    shift
    printf '%s\n' "$@" | sort -n | awk -v format="$format" 'NF { v[++n] = $1 } END {
        if (n == 0) { printf format, "-", "-"; exit }
        m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
        printf format, sprintf("%.3f s", m / 1e6), sprintf("%.3f s", v[n] / 1e6) }'
}
# SECONDS-AS-µs: s with three decimals.
seconds() { awk -v us="$1" 'BEGIN { printf "%.3f", us / 1e6 }'; }

probe=$TESTBED/mgmt-probe
PROBE=
# LOG [OPTIONS...]: mgmt-probe on the router in the background until probe_stop.
probe_start() {
    local log=$OUT/$1
    shift
    : >"$log"
    python3 "$probe" --index $R "$@" >>"$log" 2>&1 {_nap_fd}<&- &
    PROBE=$!
    PROBE_LOG=$log
    _scan "$log" '^(ready|error)' 30 "$PROBE" || fail "mgmt-probe did not get ready"
    [[ $MATCHED == ready* ]] || fail "mgmt-probe: $MATCHED"
}
# The probe's counts line in PROBE_COUNTS.
probe_stop() {
    kill -TERM "$PROBE"
    wait "$PROBE" || true
    PROBE_COUNTS=$(grep '^counts ' "$PROBE_LOG" || fail "mgmt-probe gave no counts")
}
count_of() { local c=${PROBE_COUNTS#* $1=}; echo "${c%% *}"; }
per_minute() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n * 60 / s }'; }

time_rows=() cost_rows=()
time_row() { time_rows+=("$*"); echo "row: $*"; }
cost_row() { cost_rows+=("$*"); echo "row: $*"; }

# ---- links: a node that starts advertising at a moment of the cycle ----

# MODE-NAME INTERVAL-MS SERIAL DAEMON-ARGS...: MEASURE_TRIALS trials at each moment.
link_times() {
    local name=$1 interval=$2 serial=$3 k p i tick at addr first found_line phase
    shift 3
    local times=() founds=() worst_by_phase=()
    daemon_start "links-$serial.log" -i hci$R "$@"
    expect_line "$OUT/links-$serial.log" '^Run 6lowpan' 15 >/dev/null
    probe_start "probe-links-$serial.log" --stamps
    for ((i = 0; i < ${#phases[@]}; i++)); do
        local phase_worst=0
        for ((k = 1; k <= trials; k++)); do
            p=${phases[i]}
            addr=$(printf 'C0:51:00:%02X:%02X:%02X' "$serial" "$i" "$k")
            # The next tick at which the node's set-up (about a second) is done by tick + p.
            cycle_left
            _now
            tick=$(( _NOW + LEFT_US ))
            _to_us "$p"
            while (( tick + _US - _NOW < 3000000 )); do tick=$(( tick + cycle_s * 1000000 )); done
            at=$(( tick + _US ))
            start_node $C --static-addr "$addr" --name testnet --passkey $passkey --sc \
                --adv-interval "$interval" --advertise-at "$at" --stamp-adv --off-at-exit
            # Watched from here on: the node is ready, its advertising still to come.
            await_listed "$addr" 60
            adv_on_after $C 0
            # The first advertisement: the router's first Device Found of the node may come
            # before the node's own answer (adv-on).
            found_line=$(grep -m1 "^found $addr " "$PROBE_LOG" || true)
            first=${found_line##* }
            start=$ADV_ON
            if [ -n "$first" ] && (( first < start )); then start=$first; fi
            times+=($(( LISTED_AT - start )))
            if (( times[-1] > phase_worst )); then phase_worst=${times[-1]}; fi
            [ -z "$first" ] || founds+=($(( first - ADV_ON )))
            phase=$(( (start - tick) / 1000 ))
            echo "$name, --adv-interval $interval, $p s after a tick (advertising at $phase ms):" \
                "linked after $(seconds "${times[-1]}") s${first:+; the first Device Found $(( (first - ADV_ON) / 1000 )) ms after adv-on}"
            stop_node $C
            await_unlinked
            # Each trial a stranger: the bond of the previous one is forgotten.
            [ "$name" = "mode 0" ] || run_quillond rmwl "$addr" >/dev/null
        done
        worst_by_phase+=("${p} s: $(seconds "$phase_worst")")
    done
    probe_stop
    kill -TERM "$DAEMON"
    daemon_wait 15
    local by_phase
    by_phase=$(printf '%s, ' "${worst_by_phase[@]}")
    time_row "| link, $name, --adv-interval $interval | $(median_worst '%s | %s' "${times[@]}") |" \
        "${#times[@]} | the first Device Found (before it: negative) $(median_worst '%s (median), %s (worst)' \
        "${founds[@]}") after adv-on; worst by moment after a tick: ${by_phase%, } |"
}

if part links; then
    serial=0
    for interval in 100 1280; do
        step "links: mode 0, --adv-interval $interval"
        link_times "mode 0" "$interval" $((serial += 1))
        step "links: authentication, --adv-interval $interval"
        link_times "authentication" "$interval" $((serial += 1)) "${auth[@]}"
    done
fi

# ---- relink and reboot: a node that was linked ----

# The node on hci$B, with a public address, stamped: leaves and comes back.
relink_node_started=
relink_node() {
    [ -n "$relink_node_started" ] && return 0
    start_node $B --name testnet --passkey $passkey --sc --stamp-adv --off-at-exit
    relink_node_started=1
}

# NAME LOG DAEMON-ARGS...: the node linked once (a pairing in authentication mode), then
# MEASURE_RELINKS times gone and back.
relinks() {
    local name=$1 log=$2 k seen times=()
    shift 2
    relink_node
    local addr=${NODE_ADDR[$B]}
    daemon_start "$log" -i hci$R "$@"
    await_listed "$addr" 60
    for ((k = 1; k <= relinks; k++)); do
        node_leave $B
        await_unlinked
        nap 1
        seen=$(adv_ons $B)
        # Back (node_return without its wait for the line: the link may come first).
        step "node on hci$B comes back"
        kill -USR2 "${NODE_PID[$B]}"
        await_listed "$addr" 60
        adv_on_after $B "$seen"
        times+=($(( LISTED_AT - ADV_ON )))
        echo "$name: relinked after $(seconds "${times[-1]}") s"
    done
    time_row "| relink, $name | $(median_worst '%s | %s' "${times[@]}") | ${#times[@]} |" \
        "from the node's advertising after its return; passkey requests so far: $(passkeys $B) |"
}

if part relink; then
    step "relink: mode 0 (no bond)"
    relinks "mode 0, unbonded" relink-mode0.log
    kill -TERM "$DAEMON"
    daemon_wait 15
    node_leave $B
    await_unlinked
    node_return $B
    step "relink: authentication mode (bonded)"
    before=$(passkeys $B)
    relinks "authentication, bonded" relink-auth.log "${auth[@]}"
    check_eq "passkey requests of the relinks" $((before + 1)) "$(passkeys $B)"
    kill -TERM "$DAEMON"
    daemon_wait 15
fi

if part reboot; then
    step "reboot: the daemon stopped, the kernel's keys gone, started again"
    relink_node
    addr=${NODE_ADDR[$B]}
    if [ ! -s /etc/bluetooth/quillond.bonds ]; then
        # Bonded first (when the relink part did not run).
        daemon_start reboot-pairing.log -i hci$R "${auth[@]}"
        await_listed "$addr" 60
        kill -TERM "$DAEMON"
        daemon_wait 15
    fi
    before=$(passkeys $B)
    times=()
    for ((k = 1; k <= relinks; k++)); do
        node_leave $B
        await_unlinked
        said=$(sleep 0.5 | btmgmt --index $R unpair -t 1 "$addr" 2>&1 || true)
        [[ $said == *"$addr unpaired"* ]] || fail "hci$R had no keys of $addr to forget: $said"
        node_return $B
        nap 1
        _now
        t0=$_NOW
        daemon_start "reboot-$k.log" -i hci$R "${auth[@]}"
        await_listed "$addr" 60
        times+=($(( LISTED_AT - t0 )))
        echo "reboot $k: linked $(seconds "${times[-1]}") s after the daemon's start"
        kill -TERM "$DAEMON"
        daemon_wait 15
    done
    check_eq "passkey requests of the reboots" "$before" "$(passkeys $B)"
    time_row "| relink after a reboot, bonded | $(median_worst '%s | %s' "${times[@]}") |" \
        "${#times[@]} | from the daemon's start; the node advertising already |"
fi
# Gone for good, its bond forgotten: the costs below are those of a router with nothing about.
if [ -n "$relink_node_started" ]; then
    stop_node $B
    run_quillond rmwl "${NODE_ADDR[$B]}"
fi

# ---- cpu and monitor: the daemon's cost, idle and in a crowd ----

crowd_up= crowd_kind=
# KIND [EXTRA OPTIONS...]: the crowd's ten node tools (KIND ipsp: with the IP Support Service and
# another network name; plain: without the service).
crowd_start() {
    local kind=$1 k
    shift
    crowd_stop
    local options=(--name othernet)
    [ "$kind" = plain ] && options=(--no-uuid --name othernet)
    for k in "${crowd[@]}"; do
        start_node "$k" "${options[@]}" --close-mgmt --off-at-exit "$@"
    done
    crowd_up=1 crowd_kind=$kind
}
crowd_stop() {
    local k
    [ -n "$crowd_up" ] || return 0
    for k in "${crowd[@]}"; do kill -TERM "${NODE_PID[$k]}" 2>/dev/null || true; done
    for k in "${crowd[@]}"; do expect_line "$(node_log "$k")" '^exit' 30 >/dev/null; done
    crowd_up=
}
crowd_name() {
    case ${crowd_kind:-none} in
        none) echo "idle" ;;
        ipsp) echo "10 strangers with the service" ;;
        plain) echo "10 without the service" ;;
    esac
}

# NAME: the daemon's CPU time and wake-ups over MEASURE_SPAN seconds, with the router's events
# (a probe beside it, without or with PROBE_OPTIONS), in COST_* .
measure_span() {
    local ns0 sw0 ns sw
    probe_start "probe-$1.log" "${@:2}"
    ns0=$(exec_ns) sw0=$(switches)
    nap "$span"
    ns=$(( $(exec_ns) - ns0 )) sw=$(( $(switches) - sw0 ))
    probe_stop
    COST_CPU=$(awk -v ns="$ns" -v s="$span" 'BEGIN { printf "%.1f", ns / 1e6 * 60 / s }')
    COST_WAKE=$(per_minute "$sw" "$span")
    COST_FOUND=$(per_minute "$(count_of device-found)" "$span")
    COST_MONITOR=$(per_minute "$(count_of adv-monitor-device-found)" "$span")
}

if part cpu; then
    run_quillond addwl 00:11:22:33:44:55 # nobody here: with -W mode 0 has strangers too
    for kind in none ipsp plain; do
        [ "$kind" = none ] || crowd_start "$kind"
        for mode in 0 auth; do
            args=(-W) label="mode 0 (-W)"
            [ "$mode" = auth ] && args=("${auth[@]}") label="authentication"
            step "cpu: $label, $(crowd_name)"
            daemon_start "cpu-$kind-$mode.log" -i hci$R "${args[@]}"
            expect_line "$OUT/cpu-$kind-$mode.log" '^Run 6lowpan' 15 >/dev/null
            # Past the start and each stranger's first weighing: the steady state.
            nap 15
            measure_span "cpu-$kind-$mode"
            kill -TERM "$DAEMON"
            daemon_wait 15
            cost_row "| $label, $(crowd_name) | $COST_CPU ms | $COST_WAKE | $COST_FOUND | $COST_MONITOR | discovery (Device Found once per advertiser and discovery) |"
        done
    done
    crowd_stop
fi

if part monitor; then
    for kind in ipsp plain; do
        crowd_start "$kind" --adv-interval "$crowd_interval" --repeat-adv "$crowd_interval"
        step "monitor alone, $(crowd_name) switching every $crowd_interval ms"
        probe_start "probe-monitor-$kind.log" --monitor
        nap "$span"
        probe_stop
        cost_row "| monitor alone, no daemon, $(crowd_name) | - | - |" \
            "$(per_minute "$(count_of device-found)" "$span") |" \
            "$(per_minute "$(count_of adv-monitor-device-found)" "$span") |" \
            "each advertising event (one every $crowd_interval ms per node) |"
        step "the daemon's discovery beside a monitor, $(crowd_name)"
        daemon_start "monitor-$kind.log" -i hci$R "${auth[@]}"
        expect_line "$OUT/monitor-$kind.log" '^Run 6lowpan' 15 >/dev/null
        nap 15
        measure_span "monitor-$kind" --monitor
        kill -TERM "$DAEMON"
        daemon_wait 15
        cost_row "| authentication beside a monitor, $(crowd_name) | $COST_CPU ms | $COST_WAKE |" \
            "$COST_FOUND | $COST_MONITOR | the discovery without the duplicate filter |"
    done
    crowd_stop
fi

{
    echo "### $KERNEL-$CONTROLLERS"
    echo
    if [ ${#time_rows[@]} -gt 0 ]; then
        echo "| time (default options) | median | worst | trials | notes |"
        echo "|---|---|---|---|---|"
        printf '%s\n' "${time_rows[@]}"
        echo
    fi
    if [ ${#cost_rows[@]} -gt 0 ]; then
        echo "| cost per minute (default options, over $span s) | CPU | wake-ups | Device Found | ADV Monitor Device Found | how the router hears |"
        echo "|---|---|---|---|---|---|"
        printf '%s\n' "${cost_rows[@]}"
    fi
} >"$figures"
echo "----- figures"
cat "$figures"
echo "PASS"
