# SPDX-License-Identifier: GPL-2.0-or-later
# lscon with no linked node prints nothing and succeeds; with the 6LoWPAN module gone it says
# it cannot open the control file and fails.
. "$TESTBED_LIB"

start_controllers 2
power_on 0

step "no link: the control file lists nothing"
check_eq "control file listing" "" "$(lowpan_list)"
run_quillond lscon
expect_status 0
expect_out ""

step "module unloaded: no control file"
rmmod bluetooth_6lowpan
test ! -e "$CONTROL" || fail "$CONTROL still there after rmmod"
run_quillond lscon
expect_status 1
expect_out ""
expect_err_match '^Can not open 6lowpan controller: No such file or directory$'
