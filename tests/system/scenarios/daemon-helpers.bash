# SPDX-License-Identifier: GPL-2.0-or-later
# Helpers shared by the daemon scenarios (sourced after lib.sh).

# DAEMON_LOG ARGS...: quillond in the background, its output in $OUT/DAEMON_LOG, pid in DAEMON.
daemon_start() {
    local log=$OUT/$1
    shift
    step "quillond $* (log ${log##*/})"
    # Without the library's own descriptor, so that the daemon's list is its own.
    # Emptied before the start (as the node logs are), so that a reader never reads on from
    # the length of a previous daemon's log.
    : >"$log"
    "$QUILLOND" "$@" >>"$log" 2>&1 {_nap_fd}<&- &
    DAEMON=$!
}

# T: wait for the daemon to end within T s; its exit status goes to DAEMON_STATUS.
daemon_wait() {
    _set_deadline "$1"
    while kill -0 "$DAEMON" 2>/dev/null; do
        if ! _before_deadline; then
            # Where it is: a zombie, or blocked in the kernel (its stack), or running.
            echo "--- the daemon (pid $DAEMON) now:"
            grep -E '^(State|SigPnd|ShdPnd|SigBlk)' "/proc/$DAEMON/status" 2>/dev/null || true
            echo "wchan: $(cat "/proc/$DAEMON/wchan" 2>/dev/null)"
            cat "/proc/$DAEMON/stack" 2>/dev/null || true
            ls -l "/proc/$DAEMON/fd" 2>/dev/null | sed 's/^/  /' || true
            fail "the daemon did not end within $1 s"
        fi
        nap 0.1
    done
    DAEMON_STATUS=0
    wait "$DAEMON" || DAEMON_STATUS=$?
}

# K [stamps]: the controller's scan switch as the kernel set it, one word per command (Enabled
# or Disabled), whoever asked for it: LE Set Scan Enable, or on a Bluetooth 5 controller LE Set
# Extended Scan Enable (btmon cuts the long name short: the opcode tells). With "stamps", each
# word is followed by the command's time stamp in btmon's log (the kernel's, in seconds: a
# btmon that falls behind does not shift it).
scan_switches() {
    awk -v k="[hci$1]" -v stamps="${2:-}" '
        /^< HCI Command: / && index($0, k) && (index($0, "(0x08|0x000c)") || index($0, "(0x08|0x0042)")) {
            stamp = $NF
            getline
            if (match($0, /(Scanning|Extended scan): [A-Za-z]+/)) {
                word = substr($0, RSTART, RLENGTH)
                sub(/.*: /, "", word)
                print (stamps == "" ? word : word " " stamp)
            }
        }' "$BTMON_LOG"
}

# K VALUE N: the time stamp of the N-th command that set hciK's scan switch to VALUE, or nothing.
scan_switch_time() {
    local word stamp seen=0
    while read -r word stamp; do
        [ "$word" = "$2" ] && (( ++seen == $3 )) && { echo "$stamp"; return 0; }
    done <<<"$(scan_switches "$1" stamps)"
    return 0
}

# K: the latest value of the scan switch of controller hciK (Enabled or Disabled).
last_scan_enable() { scan_switches "$1" | tail -1; }

# K VALUE: how many times controller hciK's scan switch was set to VALUE (Enabled or Disabled).
scan_commands() { scan_switches "$1" | grep -c "^$2$" || true; }

# K VALUE BEFORE T: wait up to T s until more than BEFORE such commands were sent.
wait_scan_command() {
    local k=$1 value=$2 before=$3 t=$4
    _more_scan_commands() { (( $(scan_commands "$k" "$value") > before )); }
    wait_until "$t" "scan switch set to $value on hci$k" _more_scan_commands
}

# K: how many discoveries the daemon started on controller hciK so far (its Start Service
# Discovery commands; nothing else in the bed asks for a service discovery). A discovery the
# kernel ends early within a scan's window is started again and counts again. Matched by the
# opcode: btmon shortens long names to keep its lines' width as the time stamps grow ("Start
# Service Dis.." becomes "Start Service Di.." at 10 s).
daemon_scans() {
    grep -c "MGMT Command: .*(0x003a).*\\[hci$1\\]" "$BTMON_LOG" || true
}

# K: how many Stop Discovery commands controller hciK was sent so far, by anyone.
discovery_stops() {
    grep -c "MGMT Command: Stop Discovery.*\\[hci$1\\]" "$BTMON_LOG" || true
}

# K ADDRESS: how many Pair Device requests for ADDRESS were sent to controller hciK so far.
pair_requests() {
    grep -A1 "MGMT Command: Pair Device.*\\[hci$1\\]" "$BTMON_LOG" | grep -c "LE Address: $2" || true
}

# K OPCODE: the time stamps (btmon's, the kernel's) of the management commands with that opcode
# (four hex digits: 003a Start Service Discovery, 0024 Stop Discovery, 0019 Pair Device) sent to
# controller hciK so far, by anyone, one per line in order. Matched by the opcode: btmon cuts long
# names short.
mgmt_command_stamps() {
    awk -v k="[hci$1]" -v op="(0x$2)" '
        /^@ MGMT Command: / && index($0, k) && index($0, op) { print $NF }' "$BTMON_LOG"
}

# K: the kernel's answers to the Start Service Discovery commands on controller hciK so far, one
# line each in order: the answer's time stamp and its status ("17.019682 Success", "8.632149
# Busy"). Only the daemon asks for a service discovery in the bed.
discovery_answers() {
    awk -v k="[hci$1]" '
        /^@ MGMT Event: Command Complete / && index($0, k) { stamp = $NF; getline
            if (index($0, "(0x003a)")) { getline; sub(/^ *Status: */, ""); sub(/ \(0x.*/, ""); print stamp " " $0 } }' \
        "$BTMON_LOG"
}

# A B: B - A in tenths of a second (btmon stamps), the fraction cut off.
stamp_tenths() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%d", (b - a) * 10 }'; }

# K ADDRESS: the time stamps of the kernel's Device Found events for ADDRESS on controller hciK so
# far, once each (the kernel sends each event to every open management socket at one stamp).
found_stamps() {
    awk -v k="[hci$1]" -v a="$2" '
        /^@ MGMT Event: Device Found / && index($0, k) { stamp = $NF; getline
            if (index($0, "Address: " a " ") && stamp != last) { print stamp; last = stamp } }' \
        "$BTMON_LOG"
}

# K ADDRESS: the time stamps of the LE links between controller hciK and ADDRESS that came up so
# far (each LE Connection Complete or LE Enhanced Connection Complete with status Success), in
# order.
link_stamps() {
    awk -v k="[hci$1]" -v a="$2" '
        /^> HCI Event: LE Meta Event / && index($0, k) { stamp = $NF; sub_event = 1; conn = 0; ok = 0; next }
        sub_event && /Connection Complete \(0x0[1a]\)/ { conn = 1; next }
        sub_event && conn && /Status: Success/ { ok = 1; next }
        sub_event && conn && ok && index($0, "Peer address: " a " ") { print stamp; sub_event = 0; next }
        /^[<>@]/ { sub_event = 0 }' "$BTMON_LOG"
}

# K ADDRESS: the time stamps of the Pair Device requests for ADDRESS sent to controller hciK so
# far, in order.
pair_stamps() {
    awk -v k="[hci$1]" -v a="$2" '
        /^@ MGMT Command: Pair Device / && index($0, k) { stamp = $NF; getline
            if (index($0, "Address: " a " ")) print stamp }' "$BTMON_LOG"
}

# K: the discovery state of controller hciK after the kernel's latest Discovering event
# (Enabled or Disabled), whoever's discovery it was; nothing before the first event.
last_discovering() {
    awk -v k="[hci$1]" '
        /^@ MGMT Event: Discovering / && index($0, k) { d = 1; next }
        d && /Discovery: / { sub(/^ *Discovery: */, ""); sub(/ \(0x.*/, ""); state = $0; d = 0 }
        END { print state }' "$BTMON_LOG"
}
