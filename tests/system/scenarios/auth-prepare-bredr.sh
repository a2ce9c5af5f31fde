# SPDX-License-Identifier: GPL-2.0-or-later
# Controller preparation on a BR/EDR-only controller: refused before anything is changed, and
# the process ends with status 1.
# timeout: 120
. "$TESTBED_LIB"
PROBE=$BUILD/tests/auth/quillon-auth-probe

start_controllers 1 bredr
run "$PROBE" 0 123456
expect_status 1
check_eq "standard output" "" "$RUN_OUT"
expect_err_match $'^Low Energy support missing\nCould not initialize authentication: [^\n]*$'
# Only the controller information was asked for: no setting was touched (btmon's log read once
# it has caught up with the probe's end).
btmon_sync
commands=$(grep '^@ MGMT Command:' "$BTMON_LOG" || true)
check_eq "management commands sent" "@ MGMT Command: Read Controller Inf.. (0x0004) plen 0" \
    "$(sed 's/  *{.*//' <<<"$commands")"

step "the daemon refuses it before it detaches: the same lines and status with -d as without"
# Up, so that opening it needs no power-on (which would refuse it first).
hciconfig hci0 up
for detach in "" -d; do
    run_quillond $detach -i hci0 -a testnet:123456
    expect_status 1
    expect_err_match $'Low Energy support missing\nCould not initialize authentication'
done
echo "PASS"
