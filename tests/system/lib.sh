# SPDX-License-Identifier: GPL-2.0-or-later
# lib.sh: what a test-bed scenario sources, inside the guest (bash, root).
#
# A scenario is a bash file tests/system/scenarios/NAME.sh. CTest picks it up by itself (label
# `system`) and runs it in its own qemu guest through run-guest; its exit status is the result.
# It starts with
#     . "$TESTBED_LIB"
# (errexit, nounset and pipefail are then on, and an ERR trap names the failing line), and may
# carry a line "# timeout: SEC" (host wall limit of the whole guest, default 120).
#
# Environment (exported by the guest):
#   BUILD      the project's build folder (read-only, same path as on the host when possible)
#   QUILLOND   $BUILD/src/frontend/quillond
#   NODE       $BUILD/tests/system/node/quillon-node (the node tool; see node/node.cpp)
#   OUT        writable folder (a tmpfs in the guest), copied next to the test's output on the
#              host when the scenario ends: put logs there
#              (the guest adds scenario.log, dmesg.log, btmon.log, console.log, node*.log ...)
#   BTMON_LOG  btmon's log while the guest runs (a tmpfs file, fast to write; copied to
#              $OUT/btmon.log at the end): read it, never $OUT/btmon.log, during a scenario
#   CONTROL    /sys/kernel/debug/bluetooth/6lowpan_control
#   TESTBED    this folder (tests/system), read-only
#   KERNEL     the kernel this guest booted: 6.1 (Debian 12) or 6.12 (Debian 13); a scenario
#              that needs a kernel-specific expectation tests it in one place, with the reason
#   CONTROLLERS  the controller kind start_controllers makes by default: bt4 or bt5
# /tmp, /run, /var and /etc/bluetooth are empty tmpfs; /usr and /etc are the host's, read-only.
# Modules bluetooth, hci_vhci and bluetooth_6lowpan are loaded, debugfs is mounted, btmon runs.
#
# Reporting
#   step TEXT...                 a heading in the log, with the guest time since the start
#   fail TEXT...                 print "FAIL: TEXT" and end the scenario with status 1
#   check_eq WHAT EXPECTED ACTUAL   fail unless equal, showing both (multi-line is fine)
#   check_match WHAT ERE ACTUAL     fail unless ACTUAL matches the extended regex ERE
# Waiting (all poll with a sleep, never busy; T in seconds, fractions allowed)
#   nap SECONDS                  sleep without starting a process
#   wait_until T WHAT CMD...     run CMD until it succeeds; fail after T s naming WHAT
#   expect_line FILE ERE [T]     wait until a line of FILE matches ERE (default T 10); the line
#                                goes to stdout (and to $MATCHED); on timeout the failure shows
#                                the last lines of FILE
#   expect_no_line FILE ERE T    fail if such a line is there or shows up within T s
# Controllers and nodes
#   start_controllers N [KIND]   btvirt with N virtual controllers hci0..hciN-1; returns once
#                                all are usable (the kernel finished their set-up). KIND: bt4
#                                (LE-only, Bluetooth 4.0; also spelt le), bt5 (BR/EDR/LE with
#                                the extended advertising and scanning commands) or bredr
#                                (BR/EDR-only, for negative tests); default $CONTROLLERS, the
#                                guest's kind. Log: btvirt.log
#   wait_controller K [T]        until hciK is usable (default T 30)
#   power_on K                   power hciK on (LE enabled where supported); the router side
#                                needs it before a connect request: the kernel turns an unused
#                                controller off 2 s after its set-up. (`hciconfig hciK up` powers
#                                a controller that also speaks BR/EDR with LE off: the kernel
#                                then refuses LE discovery with Rejected and a 6LoWPAN connect
#                                with ECONNREFUSED)
#   controller_addr K            its public address, upper case (hciK is 00:AA:01:0K:00:0K)
#   start_node K [OPTIONS...]    the node tool on hciK (options: see node/node.cpp; default:
#                                UUID 0x1820, no manufacturer data, KeyboardOnly, IPSP
#                                listener); waits for its "ready" line; its address is then
#                                in ${NODE_ADDR[K]}; log: $(node_log K)
#   node_log K                   path of node K's log ($OUT/nodeK.log)
#   The node tool also plays the router for checks without the daemon (run it with `run`):
#     "$NODE" --index 0 --scan 1                    adv-report ADDR data=HEX lines (LE discovery)
#     "$NODE" --index 0 --pair ADDR --passkey N     pair-result ADDR status=0xNN
#   (see scenarios/node_advertising.sh and node_pairing.sh)
#   stop_node K                  SIGTERM, wait for its "exit"
# Several links at once (README.md, "Several links at once": why a node needs links of its own)
#   start_linkable_nodes N ROUTER [OPTIONS...]
#                                N nodes that the router hciROUTER can all link at once (N up
#                                to 8 or more), with N-1 spare controllers: spares on hci0..
#                                hci(N-2), node j (1..N) on hci(N-2+j), in ${LINKABLE[j]}; so
#                                2N-1 controllers below the router, which must be the highest.
#                                Node j first holds links to j-1 spares, then advertises (with
#                                OPTIONS) only while the router's next connection handle is its
#                                own, i.e. once j-1 nodes are linked, or while it is linked: the
#                                router links them in the order 1..N, one each time the next
#                                becomes visible. Returns once every node holds its links. A
#                                node's connected, disconnected and passkey lines show only
#                                while it waits for its link (its management socket is closed
#                                otherwise); its l2cap-connected and ipv6-packet lines always
#   start_spare K                a spare on hciK again (after another use of the controller):
#                                it advertises without the IP Support Service and accepts held
#                                links
#   node_leave K                 node K powers off (advertising removed, every link gone); waits
#   node_return K                node K powers on, holds its links again, advertises as before
# 6LoWPAN link
#   lowpan_write TEXT            one write of TEXT to $CONTROL; LOWPAN_ERROR is "" on success,
#                                else the error text (e.g. "Invalid argument"); never fails
#   lowpan_list                  the control file's listing
#   lowpan_enable 0|1            write /sys/kernel/debug/bluetooth/6lowpan_enable (0 at boot).
#                                While it is 0, a connect request for a node that already has an
#                                LE link (e.g. right after pairing) fails with EINVAL; set 1
#                                before that link comes up and the request links over it. 1 also
#                                starts the module's own IPSP listener; writing 0 drops all peers
#   wait_netdev NAME [T]         until /sys/class/net/NAME exists (default T 10)
#   wait_no_netdev NAME [T]      until it is gone
#   wait_ipv6 NAME [T]           until NAME has a usable (not tentative) IPv6 address; new
#                                interfaces skip duplicate address detection in the guest
# Commands
#   run CMD [ARGS...]            run a command (stdin /dev/null); RUN_OUT, RUN_ERR (text, final
#                                newlines stripped), RUN_STATUS; the call and its output are
#                                shown in the log; never fails by itself
#   run_quillond [ARGS...]       run "$QUILLOND" ARGS... the same way
#   expect_status N              fail unless RUN_STATUS is N (shows the run's output)
#   expect_out TEXT              fail unless RUN_OUT is exactly TEXT (use $'a\nb' for lines)
#   expect_err_match ERE         fail unless RUN_ERR matches ERE

set -eEuo pipefail
trap 'echo "FAIL: ${BASH_SOURCE[0]##*/} line $LINENO: \"$BASH_COMMAND\" failed (status $?)"; exit 1' ERR

# Polling runs builtins only: under software emulation every process start costs ~0.1 s.
_to_us() { # SECONDS (fractions allowed) -> _US
    local s=${1%%.*} f=
    [[ $1 == *.* ]] && f=${1#*.}
    f=${f}000000
    _US=$(( ${s:-0} * 1000000 + 10#${f:0:6} ))
}
_now() { _NOW=${EPOCHREALTIME/./}; }
_now
_T0=$_NOW
_nap_fifo=/run/lib-nap.$$
mkfifo "$_nap_fifo"
exec {_nap_fd}<>"$_nap_fifo"
rm -f "$_nap_fifo"

nap() { read -r -t "$1" -u "$_nap_fd" _ || true; }

step() {
    _now
    local e=$(( (_NOW - _T0) / 10000 ))
    printf '== [%d.%02d s] %s\n' $((e / 100)) $((e % 100)) "$*"
}

fail() {
    trap - ERR
    echo "FAIL: $*"
    exit 1
}

check_eq() {
    local what=$1 expected=$2 actual=$3
    [ "$expected" = "$actual" ] && return 0
    fail "$what: expected"$'\n'"${expected:-(nothing)}"$'\n'"but saw"$'\n'"${actual:-(nothing)}"
}

check_match() {
    local what=$1 ere=$2 actual=$3
    [[ $actual =~ $ere ]] && return 0
    fail "$what: expected something matching /$ere/ but saw"$'\n'"${actual:-(nothing)}"
}

_set_deadline() { _to_us "$1"; _now; _DEADLINE=$(( _NOW + _US )); }
_before_deadline() { _now; (( _NOW < _DEADLINE )); }

wait_until() {
    local t=$1 what=$2
    shift 2
    _set_deadline "$t"
    while ! "$@"; do
        _before_deadline || fail "$what: not within $t s"
        nap 0.1
    done
}

# _scan FILE ERE T [PID]: 0 when a line matches (it is in MATCHED), 1 after T s, 2 when PID
# has ended first. Reads the file incrementally, so a long log costs nothing per poll.
_scan() {
    local file=$1 ere=$2 pid=${4:-} fd= line= buf=
    MATCHED=
    _set_deadline "$3"
    while :; do
        if [ -z "$fd" ] && [ -e "$file" ]; then
            exec {fd}<"$file"
        fi
        if [ -n "$fd" ]; then
            # A read of a file on the 9p share that its writer is appending to may fail (EAGAIN
            # under 6.12): it has consumed nothing then, and the next poll reads on.
            while line=; IFS= read -r -u "$fd" line 2>/dev/null; do
                line=$buf$line
                buf=
                if [[ $line =~ $ere ]]; then
                    MATCHED=$line
                    exec {fd}<&-
                    return 0
                fi
            done
            buf+=$line
        fi
        if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
            [ -n "$fd" ] && exec {fd}<&-
            return 2
        fi
        if ! _before_deadline; then
            [ -n "$fd" ] && exec {fd}<&-
            return 1
        fi
        nap 0.1
    done
}

_show_file() {
    local file=$1
    if [ -s "$file" ]; then
        echo "--- last lines of $file:"
        tail -n 30 "$file"
        echo "---"
    else
        echo "--- $file is empty or missing"
    fi
}

expect_line() {
    local file=$1 ere=$2 t=${3:-10}
    if ! _scan "$file" "$ere" "$t"; then
        trap - ERR
        echo "FAIL: no line matching /$ere/ in ${file##*/} within $t s"
        _show_file "$file"
        exit 1
    fi
    echo "$MATCHED"
}

expect_no_line() {
    local file=$1 ere=$2 t=$3
    if _scan "$file" "$ere" "$t"; then
        trap - ERR
        echo "FAIL: unexpected line in ${file##*/}: $MATCHED"
        _show_file "$file"
        exit 1
    fi
    return 0
}

# btmon_sync [T]: wait (up to T s, default 60) until btmon's log has caught up with this
# moment. btmon decodes every packet, and on a loaded host (every scan's advertising reports,
# a dozen controllers) it falls seconds behind the kernel. The kernel tells the monitor of each
# management socket that is opened, with its process's name, in its place among the packets:
# a process named after a mark of our own opens one. (A line sent through the kernel's logging
# channel would do as well, but 6.12 does not pass it on.)
_SYNCS=0
btmon_sync() {
    local t=${1:-60} mark
    mark="sync-$$-$((++_SYNCS))"
    python3 - "$mark" <<'EOP' || fail "btmon_sync: cannot open a management socket"
import ctypes, socket, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.prctl(15, sys.argv[1].encode()[:15], 0, 0, 0)  # PR_SET_NAME: the name the monitor shows
sock = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_RAW, socket.BTPROTO_HCI)
# struct sockaddr_hci: family, no device, the management channel (3); Python's own bind knows
# only the raw channel.
address = struct.pack("<HHH", socket.AF_BLUETOOTH, 0xFFFF, 3)
if libc.bind(sock.fileno(), address, len(address)) != 0:
    sys.exit("bind: errno " + str(ctypes.get_errno()))
EOP
    _set_deadline "$t"
    until grep -qF -- "@ MGMT Open: $mark " "$BTMON_LOG"; do
        _before_deadline || fail "btmon's log did not catch up within $t s"
        nap 0.2
    done
}

wait_controller() {
    local k=$1 t=${2:-30}
    wait_until "$t" "controller hci$k usable (debugfs hci_version)" \
        test -e "/sys/kernel/debug/bluetooth/hci$k/hci_version"
}

start_controllers() {
    local n=$1 kind=${2:-$CONTROLLERS} k
    local flags=()
    case $kind in
        bt4|le) flags=(-L) ;;
        bt5) ;;
        bredr) flags=(-B) ;;
        *) fail "start_controllers: unknown kind $kind" ;;
    esac
    step "btvirt: $n $kind controller(s)"
    btvirt "${flags[@]}" "-l$n" >"$OUT/btvirt.log" 2>&1 &
    BTVIRT_PID=$!
    for ((k = 0; k < n; k++)); do
        _set_deadline 30
        until [ -e "/sys/kernel/debug/bluetooth/hci$k/hci_version" ]; do
            if ! _before_deadline; then
                trap - ERR
                echo "FAIL: virtual controller hci$k not usable within 30 s"
                echo "--- kernel messages about HCI (an HCI Reset timeout, 'Opcode 0x0c03 failed:"
                echo "    -110', means an overloaded host: fewer guests, or QUILLON_GUEST_ICOUNT=1):"
                dmesg | grep -i -E 'hci|bluetooth' | tail -n 10
                _show_file "$OUT/btvirt.log"
                exit 1
            fi
            nap 0.1
        done
    done
}

controller_addr() {
    local id= rest
    if [ -e "/sys/kernel/debug/bluetooth/hci$1/identity" ]; then
        read -r id rest <"/sys/kernel/debug/bluetooth/hci$1/identity"
    else # BR/EDR-only: no LE identity in debugfs
        id=$(hciconfig "hci$1" | sed -n 's/.*BD Address: \([0-9A-Fa-f:]*\).*/\1/p')
    fi
    [ -n "$id" ] || fail "no address for hci$1"
    echo "${id^^}"
}

node_log() { echo "$OUT/node$1.log"; }

declare -A NODE_PID=() NODE_ADDR=()
start_node() {
    local k=$1
    shift
    step "node on hci$k: $*"
    # The log is emptied here, before the node starts, not by the node's own redirection: a
    # reader that opened the previous node's log just before a truncation in the child would
    # read on from the old length and miss the new lines.
    : >"$(node_log "$k")"
    "$NODE" --index "$k" "$@" >>"$(node_log "$k")" 2>&1 &
    NODE_PID[$k]=$!
    local r=0
    _scan "$(node_log "$k")" '^(ready|error)' 30 "${NODE_PID[$k]}" || r=$?
    if [ "$r" != 0 ] || [[ $MATCHED != ready* ]]; then
        trap - ERR
        case $r in
            1) echo "FAIL: node on hci$k did not get ready within 30 s" ;;
            2) echo "FAIL: node on hci$k ended before it got ready" ;;
            *) echo "FAIL: node on hci$k did not get ready" ;;
        esac
        _show_file "$(node_log "$k")"
        exit 1
    fi
    NODE_ADDR[$k]=${MATCHED#ready }
}

stop_node() {
    local k=$1
    kill -TERM "${NODE_PID[$k]}" 2>/dev/null || true
    expect_line "$(node_log "$k")" '^exit' 30 >/dev/null
}

lowpan_write() {
    LOWPAN_ERROR=
    local err
    # One write(2) of the whole text, as the daemon does it; bash reports a refused write as
    # "...: write error: <strerror>".
    if ! err=$( { printf '%s' "$1" >"$CONTROL"; } 2>&1); then
        LOWPAN_ERROR=${err##*: }
        [ -n "$LOWPAN_ERROR" ] || LOWPAN_ERROR="write failed"
    fi
    echo "control file <- '$1': ${LOWPAN_ERROR:-ok}"
}

lowpan_list() { cat "$CONTROL"; }

lowpan_enable() { echo "$1" >/sys/kernel/debug/bluetooth/6lowpan_enable; }

wait_netdev() {
    wait_until "${2:-10}" "network interface $1 present" test -e "/sys/class/net/$1"
}

wait_no_netdev() {
    wait_until "${2:-10}" "network interface $1 gone" test ! -e "/sys/class/net/$1"
}

_ipv6_ready() {
    local addr idx plen scope flags dev
    while read -r addr idx plen scope flags dev; do
        [ "$dev" = "$1" ] && (( (16#$flags & 0x40) == 0 )) && return 0
    done </proc/net/if_inet6
    return 1
}

wait_ipv6() {
    wait_until "${2:-10}" "usable IPv6 address on $1" _ipv6_ready "$1"
}

run() {
    local e=/tmp/run-err.$$ line
    RUN_STATUS=0
    RUN_OUT=$("$@" 2>"$e" </dev/null) || RUN_STATUS=$?
    RUN_ERR=$(<"$e")
    rm -f "$e"
    echo "\$ ${*@Q}   -> status $RUN_STATUS"
    if [ -n "$RUN_OUT" ]; then
        while IFS= read -r line; do echo "  out| $line"; done <<<"$RUN_OUT"
    fi
    if [ -n "$RUN_ERR" ]; then
        while IFS= read -r line; do echo "  err| $line"; done <<<"$RUN_ERR"
    fi
    return 0
}

run_quillond() { run "$QUILLOND" "$@"; }

expect_status() {
    [ "$RUN_STATUS" = "$1" ] && return 0
    fail "exit status: expected $1, saw $RUN_STATUS (output above)"
}

expect_out() { check_eq "standard output" "$1" "$RUN_OUT"; }

expect_err_match() { check_match "standard error" "$1" "$RUN_ERR"; }

# power_on K: power controller hciK on through the management channel (the node tool).
power_on() {
    run "$NODE" --index "$1" --power-only
    [ "$RUN_STATUS" = 0 ] && [[ $RUN_OUT == ready* ]] || fail "could not power hci$1 on"
}

# ---- Several links at once ----

# K ARGS...: the node tool on hciK in the background (pid and log as start_node's).
_start_node_async() {
    local k=$1
    shift
    : >"$(node_log "$k")" # emptied before the start, as in start_node
    "$NODE" --index "$k" "$@" >>"$(node_log "$k")" 2>&1 &
    NODE_PID[$k]=$!
}

# K ERE T: wait until node K's log has a line matching ERE; fail naming it otherwise.
_await_node_line() {
    local k=$1 ere=$2 t=$3 r=0
    _scan "$(node_log "$k")" "$ere|^error" "$t" "${NODE_PID[$k]}" || r=$?
    if [ "$r" != 0 ] || [[ $MATCHED == error* ]]; then
        trap - ERR
        echo "FAIL: node on hci$k: no line matching /$ere/ within $t s"
        _show_file "$(node_log "$k")"
        exit 1
    fi
}

declare -A LINKABLE=()
_spare_options=(--no-uuid --no-listen --accept-holds)

start_spare() {
    step "spare on hci$1"
    _start_node_async "$1" "${_spare_options[@]}"
    _await_node_line "$1" '^ready ' 30
    NODE_ADDR[$1]=${MATCHED#ready }
}

start_linkable_nodes() {
    local n=$1 router=$2 j k holds
    shift 2
    step "$n linkable nodes on hci$((n - 1))..hci$((2 * n - 2))," \
        "spares hci0..hci$((n - 2)), router hci$router"
    for ((j = 1; j < n; j++)); do
        _start_node_async $((j - 1)) "${_spare_options[@]}"
    done
    for ((j = 1; j <= n; j++)); do
        k=$((n - 2 + j))
        LINKABLE[$j]=$k
        holds=
        for ((i = j - 1; i >= 1; i--)); do holds+=${holds:+,}$((i - 1)); done
        _start_node_async "$k" ${holds:+--hold "$holds"} --advertise-aligned "$router" "$@"
    done
    for ((k = 0; k <= 2 * n - 2; k++)); do
        _await_node_line "$k" '^ready ' 30
        NODE_ADDR[$k]=${MATCHED#ready }
    done
    for ((j = 2; j <= n; j++)); do
        _await_node_line "${LINKABLE[$j]}" '^holds-done ' 60
    done
    step "$n linkable nodes hold their links"
}

# FILE ERE N T: wait until N lines of FILE match ERE (read incrementally, builtins only); fail
# after T s showing the file.
_await_nth_line() {
    local file=$1 ere=$2 n=$3 t=$4 fd= line buf= seen=0
    _set_deadline "$t"
    while :; do
        if [ -z "$fd" ] && [ -e "$file" ]; then
            exec {fd}<"$file"
        fi
        if [ -n "$fd" ]; then
            while IFS= read -r -u "$fd" line; do
                line=$buf$line
                buf=
                [[ $line =~ $ere ]] && seen=$((seen + 1))
                if ((seen >= n)); then
                    exec {fd}<&-
                    return 0
                fi
            done
            buf+=$line
        fi
        if ! _before_deadline; then
            [ -n "$fd" ] && exec {fd}<&-
            trap - ERR
            echo "FAIL: fewer than $n lines matching /$ere/ in ${file##*/} within $t s"
            _show_file "$file"
            exit 1
        fi
        nap 0.1
    done
}

# K SIGNAL LINE T: send SIGNAL to node K's tool and wait for its next LINE.
_node_signal() {
    local k=$1 sig=$2 ere="^$3\$" t=$4 before
    before=$(grep -c -E "$ere" "$(node_log "$k")" || true)
    kill "-$sig" "${NODE_PID[$k]}"
    _await_nth_line "$(node_log "$k")" "$ere" $((before + 1)) "$t"
}

node_leave() {
    step "node on hci$1 leaves"
    _node_signal "$1" USR1 left 30
}

node_return() {
    step "node on hci$1 comes back"
    _node_signal "$1" USR2 back 60
}
