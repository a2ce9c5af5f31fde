# SPDX-License-Identifier: GPL-2.0-or-later
# The daemon in authentication mode against the real kernel: the controller is prepared, a node
# with the network name and passkey is paired and linked, a node with another name is never
# accepted, a wrong passkey pairs and links nothing; the same with the credentials taken from
# a stand-in uci, which is asked again once a cycle while nodes are in view, however many
# manufacturer-data structures their advertisements carry.
# timeout: 150
# also: 6.12-bt4 6.1-bt5
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

# Router last: the kernel's 6LoWPAN connect goes through the newest usable controller.
start_controllers 5
power_on 4
router=$(controller_addr 4)
# After a pairing the LE link is up, and the kernel then takes a connect request only with
# 6LoWPAN enabled (otherwise EINVAL); without a link it connects either way.
lowpan_enable 1

start_node 0 --name testnet --passkey 123456
start_node 1 --name othernet --passkey 123456

step "mode 2: prepared controller, the right node paired and linked, the other never accepted"
daemon_start auth.log -i hci4 -t 1 -w 2 -a testnet:123456
expect_line "$OUT/auth.log" "^Device ${NODE_ADDR[0]} connect ok!$" 20
expect_line "$(node_log 0)" "^passkey-request $router" 0
# "connect ok!" comes only after Pair Device answered success; the node took the passkey.
expect_line "$(node_log 0)" "^passkey-reply $router 123456" 0
expect_line "$(node_log 0)" "^l2cap-connected $router" 10
wait_netdev bt0
# KeyboardOnly was set on the router's controller before its power-on.
check_eq "IO capability commands to hci4" 1 \
    "$(grep -c 'MGMT Command: Set IO Capability.*\[hci4\]' "$BTMON_LOG")"
run_quillond lscon
expect_out "${NODE_ADDR[0],,}"
nap 3
expect_no_line "$(node_log 1)" '^(connected|passkey-request)' 0
expect_no_line "$OUT/auth.log" "${NODE_ADDR[1]}" 0
kill -INT "$DAEMON"
daemon_wait 30
check_eq "status after SIGINT" 0 "$DAEMON_STATUS"
cat "$OUT/auth.log"

step "mode 2: a wrong passkey pairs nothing and links nothing"
stop_node 0
# The node tool leaves its advertising instance behind, which the kernel keeps re-enabling,
# and nobody would answer passkey requests there: remove it, then power the controller off.
sleep 0.5 | btmgmt --index 0 clr-adv
sleep 0.5 | btmgmt --index 0 power off
wait_no_netdev bt0 15
start_node 2 --name testnet --passkey 654321
daemon_start wrongkey.log -i hci4 -t 1 -w 2 -a testnet:123456
expect_line "$(node_log 2)" "^passkey-request $router" 20
expect_line "$(node_log 2)" "^auth-failed $router" 10
nap 3
kill -INT "$DAEMON"
daemon_wait 30
cat "$OUT/wrongkey.log"
check_eq "status after SIGINT" 0 "$DAEMON_STATUS"
expect_no_line "$(node_log 2)" '^(paired|l2cap-connected)' 0
expect_line "$(node_log 2)" "^passkey-reply $router 654321" 0
expect_no_line "$OUT/wrongkey.log" 'connect ok' 0
run_quillond lscon
expect_out ""

step "mode 1: name and passkey from the wireless configuration"
mkdir -p /tmp/bin
cat >/tmp/bin/uci <<'EOS'
#!/bin/sh
# Stand-in for OpenWrt's uci: answers the two wireless queries from files.
echo "$*" >>/tmp/uci.calls
case "$*" in
get\ wireless.@wifi-iface\[0\].ssid) exec cat /tmp/uci.ssid ;;
get\ wireless.@wifi-iface\[0\].key) exec cat /tmp/uci.key ;;
esac
exit 1
EOS
chmod +x /tmp/bin/uci
echo meshnet >/tmp/uci.ssid
echo 222333 >/tmp/uci.key
# Node 1's part is over. A stranger less is a uci read less in each scan, which a loaded guest
# feels: each read starts three processes, and the nodes' reports wait behind it.
stop_node 1
start_node 3 --name meshnet --passkey 222333
PATH=/tmp/bin:$PATH daemon_start wifi.log -i hci4 -t 1 -w 2 -a
expect_line "$OUT/wifi.log" "^Device ${NODE_ADDR[3]} connect ok!$" 20
expect_line "$(node_log 3)" "^l2cap-connected $router" 10

step "mode 1: a stranger with thirteen manufacturer-data structures costs no more uci reads"
# The IP Support Service and thirteen empty manufacturer-data structures: 30 bytes. Each report
# of it once cost two uci runs per structure; the configuration is read at most once a cycle.
start_node 1 --raw-adv "03032018$(printf '01ff%.0s' {1..13})"
nap 2
from=$(grep -c ssid /tmp/uci.calls)
nap 6
reads=$(( $(grep -c ssid /tmp/uci.calls) - from ))
echo "uci ssid reads in 6 s with -t 1: $reads"
(( reads <= 12 )) || fail "uci was asked $reads times in 6 s: more than once a cycle"
(( reads >= 1 )) || fail "uci was not asked again in 6 s: a changed configuration would go unseen"
stop_node 1

before=$(grep -c ssid /tmp/uci.calls)
# Nodes are in view (node 2 still advertises with its manufacturer data): the next cycle's read
# meets the missing name.
rm /tmp/uci.ssid
expect_line "$OUT/wifi.log" '^Cannot read Wifi configuration\.: ' 30
# The failed read is not kept: the next cycle asks again (counted as it comes, not at the
# moment of the first failure, which may be the only read so far).
asked_again() { (( $(grep -c ssid /tmp/uci.calls) > before + 1 )); }
wait_until 30 "uci asked again after a failed read" asked_again
kill -INT "$DAEMON"
daemon_wait 30
check_eq "status after SIGINT" 0 "$DAEMON_STATUS"
cat "$OUT/wifi.log"
echo "PASS"
