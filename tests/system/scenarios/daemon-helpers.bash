# Helpers shared by the daemon scenarios (sourced after lib.sh).

# DAEMON_LOG ARGS...: quillond in the background, its output in $OUT/DAEMON_LOG, pid in DAEMON.
daemon_start() {
    local log=$OUT/$1
    shift
    step "quillond $* (log ${log##*/})"
    # Without the library's own descriptor, so that the daemon's list is its own.
    "$QUILLOND" "$@" >"$log" 2>&1 {_nap_fd}<&- &
    DAEMON=$!
}

# T: wait for the daemon to end within T s; its exit status goes to DAEMON_STATUS.
daemon_wait() {
    _set_deadline "$1"
    while kill -0 "$DAEMON" 2>/dev/null; do
        _before_deadline || fail "the daemon did not end within $1 s"
        nap 0.1
    done
    DAEMON_STATUS=0
    wait "$DAEMON" || DAEMON_STATUS=$?
}

# The value of the latest LE Set Scan Enable that controller hciK was sent.
last_scan_enable() {
    grep -A1 "HCI Command: LE Set Scan Enable.*\\[hci$1\\]" "$OUT/btmon.log" | grep -o 'Scanning: [A-Za-z]*' | tail -1
}

# K VALUE: how many LE Set Scan Enable commands with Scanning: VALUE (Enabled or Disabled)
# controller hciK was sent so far.
scan_commands() {
    grep -A1 "HCI Command: LE Set Scan Enable.*\\[hci$1\\]" "$OUT/btmon.log" | grep -c "Scanning: $2" || true
}

# K VALUE BEFORE T: wait up to T s until more than BEFORE such commands were sent.
wait_scan_command() {
    local k=$1 value=$2 before=$3 t=$4
    _more_scan_commands() { (( $(scan_commands "$k" "$value") > before )); }
    wait_until "$t" "LE Set Scan Enable ($value) on hci$k" _more_scan_commands
}

# K: how many scans the daemon started on controller hciK so far. The daemon's LE Set Scan
# Parameters ask for an active scan; the kernel's own scans (e.g. for a connection it makes)
# are passive, so they are not counted.
daemon_scans() {
    grep -A1 "HCI Command: LE Set Scan Param.*\\[hci$1\\]" "$OUT/btmon.log" | grep -c 'Type: Active' || true
}

# K ADDRESS: how many Pair Device requests for ADDRESS were sent to controller hciK so far.
pair_requests() {
    grep -A1 "MGMT Command: Pair Device.*\\[hci$1\\]" "$OUT/btmon.log" | grep -c "LE Address: $2" || true
}
