# SPDX-License-Identifier: GPL-2.0-or-later
# Say once what is missing: without the 6LoWPAN module (no control file), and in authentication
# mode with 6lowpan_enable at 0, the daemon names the cause and what to do in one line, goes on
# cycling as before without saying it again, and links once the cause is gone.
# timeout: 120
# also: 6.12-bt4
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

# Router last: the kernel's 6LoWPAN connect goes through the newest usable controller.
start_controllers 3
power_on 2
router=$(controller_addr 2)

missing='^No 6LoWPAN control file /sys/kernel/debug/bluetooth/6lowpan_control: load the bluetooth_6lowpan module and mount debugfs on /sys/kernel/debug$'
disabled='^6LoWPAN is disabled \(/sys/kernel/debug/bluetooth/6lowpan_enable is 0\): paired nodes cannot be linked; write 1 to it when Bluetooth starts$'
count() { grep -cE "$2" "$OUT/$1" || true; }

step "no 6LoWPAN module"
rmmod bluetooth_6lowpan
start_node 0
daemon_start nomodule.log -i hci2 -t 1 -w 1
expect_line "$OUT/nomodule.log" "$missing" 30
# The cycle goes on as before: each accepted node is tried and fails.
fails() { (( $(count nomodule.log "^Device ${NODE_ADDR[0]} connect fail!$") >= 3 )); }
wait_until 60 "three cycles" fails
check_eq "lines naming the missing control file" 1 "$(count nomodule.log "$missing")"
modprobe -d /mods bluetooth_6lowpan
expect_line "$OUT/nomodule.log" '^6LoWPAN is ready$' 30
# Three or more failures hold the node back for 4 or 8 cycles first.
expect_line "$OUT/nomodule.log" "^Device ${NODE_ADDR[0]} connect ok!$" 60
expect_line "$(node_log 0)" "^l2cap-connected $router" 10
kill -TERM "$DAEMON"
daemon_wait 30
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/nomodule.log"
check_eq "lines naming the missing control file" 1 "$(count nomodule.log "$missing")"
stop_node 0
sleep 0.5 | btmgmt --index 0 clr-adv >/dev/null
sleep 0.5 | btmgmt --index 0 power off >/dev/null
wait_no_netdev bt0 15

step "authentication mode with 6lowpan_enable 0"
# The module was loaded again: its switch starts at 0.
check_eq "6lowpan_enable" 0 "$(cat /sys/kernel/debug/bluetooth/6lowpan_enable)"
daemon_start disabled.log -i hci2 -t 1 -w 1 -a testnet:123456
expect_line "$OUT/disabled.log" "$disabled" 30
# Said once, however many cycles go by.
nap 4
check_eq "lines naming the switch" 1 "$(count disabled.log "$disabled")"
lowpan_enable 1
expect_line "$OUT/disabled.log" '^6LoWPAN is ready$' 30
start_node 1 --name testnet --passkey 123456
expect_line "$OUT/disabled.log" "^Device ${NODE_ADDR[1]} connect ok!$" 30
expect_line "$(node_log 1)" "^l2cap-connected $router" 10
kill -TERM "$DAEMON"
daemon_wait 30
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/disabled.log"
check_eq "lines naming the switch" 1 "$(count disabled.log "$disabled")"
expect_no_line "$OUT/disabled.log" 'No 6LoWPAN control file' 0

step "mode 0 never looks at the switch"
lowpan_enable 0
daemon_start mode0.log -i hci2 -t 1 -w 1
wait_scan_command 2 Disabled "$(scan_commands 2 Disabled)" 30
kill -TERM "$DAEMON"
daemon_wait 30
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
expect_no_line "$OUT/mode0.log" '6LoWPAN' 0
echo "PASS"
