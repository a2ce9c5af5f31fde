# SPDX-License-Identifier: GPL-2.0-or-later
# SIGHUP (a terminal that went away, an administrator's kill -HUP) stops the daemon in order as
# SIGTERM does: at once, status 0, scanning off. -d checks the controller and the
# whitelist while the terminal is still there (a failed start is said there, with status 1, and
# nothing is left running), and only then detaches; the detached daemon stops on SIGHUP too.
# timeout: 150
# also: 6.12-bt4
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

start_controllers 3
power_on 2

# T LOG: the daemon ends within T s with status 0, without a word, scanning off. (T is far
# below the scan window, the pause and the pairing timeout that it would otherwise wait out.)
ended_in_order() {
    daemon_wait "$1"
    cat "$OUT/$2"
    check_eq "status after SIGHUP" 0 "$DAEMON_STATUS"
    check_eq "lines after the start" "" "$(sed -n '/^Run 6lowpan/,$p' "$OUT/$2" | sed 1d)"
    btmon_sync
    check_eq "the last scan command" Disabled "$(last_scan_enable 2)"
}

# KIND LIMIT LOG ARGS...: starts the daemon with ARGS, and half a second after its next LE Set
# Scan Enable (KIND) command, which comes within LIMIT s, sends it SIGHUP.
hup_after_scan_command() {
    local kind=$1 limit=$2 log=$3 before
    shift 3
    before=$(scan_commands 2 "$kind")
    daemon_start "$log" -i hci2 "$@"
    wait_scan_command 2 "$kind" "$before" "$limit"
    nap 0.5
    kill -0 "$DAEMON" || fail "the daemon ended before the signal"
    kill -HUP "$DAEMON"
    ended_in_order 15 "$log"
}

# The detached daemons of this scenario: their process ids, one per line.
detached_daemons() {
    local p args
    for p in /proc/[0-9]*; do
        mapfile -d '' args <"$p/cmdline" 2>/dev/null || continue
        [ "${args[0]:-}" = "$QUILLOND" ] && [ "${args[1]:-}" = -d ] && echo "${p#/proc/}"
    done
    return 0
}

step "SIGHUP while the scan waits"
hup_after_scan_command Enabled 15 scan.log -t 60 -w 30

step "SIGHUP during the pause"
hup_after_scan_command Disabled 10 pause.log -t 60 -w 1

step "-d with a missing controller: said on the terminal, status 1, nothing detached"
scans_before=$(daemon_scans 2)
run_quillond -d -i hci9
expect_status 1
expect_out $'Daemonize\nUse hci interface: hci9'
check_eq "standard error" "Could not open device: No such device" "$RUN_ERR"
nap 0.5
check_eq "detached daemons" "" "$(detached_daemons)"

step "-d -W with a whitelist that cannot be read: said on the terminal, status 1"
mkdir /etc/bluetooth/quillond.conf
run_quillond -d -W -i hci2
rmdir /etc/bluetooth/quillond.conf
expect_status 1
expect_out $'Daemonize\nuse white list\nUse hci interface: hci2'
check_eq "standard error" "Open config failed: Is a directory" "$RUN_ERR"
nap 0.5
check_eq "detached daemons" "" "$(detached_daemons)"
check_eq "scans by the failed starts" "$scans_before" "$(daemon_scans 2)"

step "-d with the checks passed detaches: status 0, the daemon scans, SIGHUP stops it in order"
before=$(scan_commands 2 Enabled)
run_quillond -d -W -i hci2 -t 60 -w 30
expect_status 0
expect_out $'Daemonize\nuse white list\nUse hci interface: hci2\nSet scanning interval to 60\nSet scanning window to 30'
check_eq "standard error" "" "$RUN_ERR"
wait_scan_command 2 Enabled "$before" 15
detached=$(detached_daemons)
[[ $detached =~ ^[0-9]+$ ]] || fail "one detached daemon expected, found: ${detached:-none}"
nap 0.5
kill -HUP "$detached"
# Gone, or a zombie that its new parent has not reaped yet.
_gone() {
    local key value
    [ -e "/proc/$detached/status" ] || return 0
    while read -r key value _; do
        [ "$key" = State: ] && { [ "$value" = Z ]; return; }
    done <"/proc/$detached/status" 2>/dev/null
    return 0
}
# (At once: its window would end 30 s after the scan began.)
wait_until 15 "the detached daemon ends after SIGHUP" _gone
btmon_sync
check_eq "the last scan command" Disabled "$(last_scan_enable 2)"
echo "PASS"
