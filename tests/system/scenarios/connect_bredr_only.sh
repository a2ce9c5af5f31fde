# SPDX-License-Identifier: GPL-2.0-or-later
# With only BR/EDR controllers the kernel cannot make an LE link and says so to the writer.
. "$TESTBED_LIB"

start_controllers 2 bredr
power_on 0
lowpan_write "connect $(controller_addr 1) 1"
check_eq "connect over a BR/EDR-only controller" "Operation not supported" "$LOWPAN_ERROR"
run_quillond lscon
expect_status 0
expect_out ""
