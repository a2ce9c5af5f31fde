# SPDX-License-Identifier: GPL-2.0-or-later
# The systemd unit under the real systemd (the host's, PID 1 of a PID namespace of its own in
# the guest, applying the unit's sandbox with this kernel's namespaces, capabilities, seccomp and
# cgroup BPF): started before any controller exists, it stays active and waits for its
# controller; when the controller appears, the same process prepares it and pairs over the
# management channel, writes its connect request into debugfs and makes bt0 send without a
# queue over route netlink, while the sandbox holds (two
# capabilities, no new privileges, a system call filter, /sys read-only but the control file).
# systemctl stop ends it in order, also while it waits; an option error (255) is not restarted,
# another failure is.
# timeout: 150
# also: 6.12-bt4
. "$TESTBED_LIB"

step "systemd in a PID namespace of its own, no controller yet"
# The unit as the build configured it, with ExecStart naming the program of this build. The
# bed's own settings go into a drop-in: no dependencies on a booted system, the options, the
# guest's module tree for modprobe, the output in a file (no journal here), a short RestartSec.
units=/run/systemd/system
mkdir -p "$units/quillond.service.d"
sed "s|^ExecStart=/[^ ]*/quillond |ExecStart=$QUILLOND |" "$BUILD/quillond.service" >"$units/quillond.service"
grep -q "^ExecStart=$QUILLOND --wait-for-controller -i \${QUILLOND_DEVICE} \$QUILLOND_OPTS\$" "$units/quillond.service" ||
    fail "no ExecStart line to point at this build in $BUILD/quillond.service"
cat >"$units/quillond.service.d/bed.conf" <<EOF
[Unit]
DefaultDependencies=no
[Service]
Environment=QUILLOND_DEVICE=hci1 "QUILLOND_OPTS=-t 1 -w 2 --authentication=testnet:123456"
Environment=QUILLOND_6LOWPAN_ENABLE=1 "MODPROBE_OPTIONS=-d /mods"
StandardOutput=append:$OUT/quillond-unit.log
StandardError=inherit
RestartSec=200ms
EOF
printf '[Unit]\nDescription=test bed\nDefaultDependencies=no\n' >"$units/bed.target"
# It sees only these units: the host's unit files and generators (hidden in its mount namespace)
# would cost seconds under emulation and play no part.
unshare --pid --fork --mount --mount-proc --propagation private sh -c '
    for dir in /usr/lib/systemd/system-generators /usr/lib/systemd/system /etc/systemd/system; do
        [ -d "$dir" ] && mount -t tmpfs bed-hidden "$dir"
    done
    exec /usr/lib/systemd/systemd --system --unit=bed.target --log-target=console --log-level=notice' \
    >"$OUT/systemd.log" 2>&1 {_nap_fd}<&- &
unshare_pid=$!
wait_until 30 "systemd's private socket" test -S /run/systemd/private
systemd_pid=$(</proc/$unshare_pid/task/$unshare_pid/children)
systemd_pid=${systemd_pid%% *}
# systemd takes requests only from processes it can see: run in its namespaces.
in_systemd() { nsenter -t "$systemd_pid" -p -m "$@"; }
# state [PROPERTY...]: ActiveState, Result, ExecMainStatus and these, one NAME=VALUE a line, sorted.
state() {
    local property args=()
    for property in ActiveState Result ExecMainStatus "$@"; do args+=(-p "$property"); done
    in_systemd systemctl show "${args[@]}" quillond.service | sort
}
wait_until 20 "systemd running" sh -c "nsenter -t $systemd_pid -p -m systemctl is-system-running | grep -q running"

step "started by systemd while no controller is there: active, waiting for it"
[ ! -e /sys/class/bluetooth/hci1 ] || fail "hci1 is there before the start"
in_systemd systemctl start quillond.service
log=$OUT/quillond-unit.log
expect_line "$log" "^Controller hci1 is not there: waiting for it$" 30
waiting_pid=$(in_systemd systemctl show -p MainPID --value quillond.service)
# Still waiting a moment later (a unit that ended and was restarted would show NRestarts).
nap 1
check_eq "while it waits" $'ActiveState=active\nExecMainStatus=0\nNRestarts=0\nResult=success' \
    "$(state NRestarts)"

step "the controller appears: prepared, paired and linked by the same process"
# Router last: the kernel's 6LoWPAN connect goes through the newest usable controller.
start_controllers 2
router=$(controller_addr 1)
start_node 0 --name testnet --passkey 123456
expect_line "$log" "^Device ${NODE_ADDR[0]} connect ok!$" 30
check_eq "no restart in between" "MainPID=$waiting_pid"$'\nNRestarts=0' \
    "$(in_systemd systemctl show -p MainPID -p NRestarts quillond.service | sort)"
expect_line "$(node_log 0)" "^passkey-reply $router 123456" 0
expect_line "$(node_log 0)" "^l2cap-connected $router" 10
wait_netdev bt0
check_eq "6lowpan_enable (set by ExecStartPre)" 1 "$(</sys/kernel/debug/bluetooth/6lowpan_enable)"
# Route netlink under the sandbox: the daemon makes bt0 send without a queue.
wait_until 30 "bt0 without a queue" sh -c 'tc qdisc show dev bt0 | grep -q "^qdisc noqueue "'
expect_no_line "$log" "denied|not permitted|Could not|Can't|failed" 0
run_quillond lscon
expect_out "${NODE_ADDR[0],,}"

step "the sandbox it ran in"
pid=$(in_systemd systemctl show -p MainPID --value quillond.service)
[ "$pid" -gt 0 ] || fail "no main process"
status=$(in_systemd cat "/proc/$pid/status" "/proc/$pid/mountinfo")
# CAP_NET_ADMIN (12) and CAP_NET_RAW (13) only.
check_match "capabilities" $'CapEff:\t0000000000003000' "$status"
check_match "bounding set" $'CapBnd:\t0000000000003000' "$status"
check_match "no new privileges" $'NoNewPrivs:\t1' "$status"
check_match "system call filter" $'Seccomp:\t2' "$status"
check_match "/sys read-only" ' /sys ro,' "$status"
check_match "debugfs read-only" ' /sys/kernel/debug ro,' "$status"
check_match "the control file writable" ' /sys/kernel/debug/bluetooth/6lowpan_control rw,' "$status"
check_match "/etc read-only" ' /etc ro,' "$status"
check_match "/etc/bluetooth writable" ' /etc/bluetooth rw,' "$status"
# The passkey came in through the environment (as from /etc/default/quillond): it is blanked on
# the command line that anyone may read.
cmdline=$(in_systemd cat "/proc/$pid/cmdline" | tr '\0' ' ')
check_match "the command line, --wait-for-controller first" "^$QUILLOND --wait-for-controller -i hci1 " "$cmdline"
[[ $cmdline != *123456* ]] || fail "the passkey is on the command line: $cmdline"

step "systemctl stop: SIGTERM, an orderly end"
in_systemd systemctl stop quillond.service
check_eq "after the stop" $'ActiveState=inactive\nExecMainStatus=0\nResult=success' "$(state)"

# $1 in a drop-in, then a start.
start_with() {
    printf '[Service]\n%s\n' "$1" >"$units/quillond.service.d/zz-failing.conf"
    in_systemd systemctl daemon-reload
    in_systemd systemctl start quillond.service || true
}

step "systemctl stop while it waits for a controller: an orderly end"
start_with 'Environment=QUILLOND_DEVICE=hci7'
expect_line "$log" "^Controller hci7 is not there: waiting for it$" 30
in_systemd systemctl stop quillond.service
check_eq "after the stop" $'ActiveState=inactive\nExecMainStatus=0\nResult=success' "$(state)"

step "an option error (255) is not restarted"
start_with 'Environment="QUILLOND_OPTS=-t 0"'
nap 1 # five times RestartSec: a restart would have come
check_eq "after the option error" $'ActiveState=failed\nExecMainStatus=255\nNRestarts=0\nResult=exit-code' \
    "$(state NRestarts)"

step "another failure is (a name no controller can have: status 1)"
in_systemd systemctl reset-failed quillond.service
start_with 'Environment=QUILLOND_DEVICE=hci65535'
expect_line "$log" "^Controller hci65535 is not there, and no controller can have that name$" 10
_restarted() { [ "$(in_systemd systemctl show -p NRestarts --value quillond.service)" -ge 1 ]; }
wait_until 30 "a restart after status 1" _restarted
echo PASS
