# SPDX-License-Identifier: GPL-2.0-or-later
# Controller preparation against the real kernel: an LE controller ends up powered, with LE on
# and IO capability KeyboardOnly.
# timeout: 120
. "$TESTBED_LIB"
PROBE=$BUILD/tests/auth/quillon-auth-probe

# The current settings of the last "btmgmt info", as btmon decoded its answer (btmgmt itself
# prints nothing without a terminal).
btmgmt_settings() {
    awk '/MGMT Open: btmgmt/ { seen = 1; value = "" }
         seen && /Current settings:/ && value == "" { value = $3 }
         END { print value }' "$BTMON_LOG"
}

start_controllers 1
run "$PROBE" 0 123456
expect_status 0
expect_out "prepared"
check_eq "standard error" "" "$RUN_ERR"

step "state left behind, read by another client"
run btmgmt --index 0 info
have_settings() { [ -n "$(btmgmt_settings)" ]; }
wait_until 30 "btmgmt's answer in the btmon log" have_settings
settings=$(btmgmt_settings)
echo "current settings: $settings"
(( (settings & 0x201) == 0x201 )) || fail "hci0 not powered with LE on: settings $settings"

# No command reads the IO capability back: the command on the wire and its answer must do.
io_cap_answer=$(awk '/MGMT Command: Set IO Capability/ { getline; print; exit }' "$BTMON_LOG")
check_match "IO capability sent" 'Capability: KeyboardOnly \(0x02\)' "$io_cap_answer"
io_cap_status=$(awk '/^      Set IO Capability \(0x0018\)/ { getline; print; exit }' "$BTMON_LOG")
check_match "IO capability answer" 'Status: Success \(0x00\)' "$io_cap_status"
