# SPDX-License-Identifier: GPL-2.0-or-later
# What -v says. In authentication mode with the whitelist, each reason a node that advertises
# the IP Support Service is passed over is said once per node and appearance, however many
# advertisements and discoveries meet it: another network name, another company identifier, no
# network name, the back-off after its failed pairings, the guard's pause; the whitelist's
# answer is said once per appearance too. A node that was away for longer than 30 s is a new
# appearance, and what is said about it is said again. Without -v none of it is said, while a
# failed pairing still has its line.
# timeout: 240
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

# Router last: the kernel's 6LoWPAN connect goes through the newest usable controller.
start_controllers 6
R=5
power_on $R
lowpan_enable 1
start_node 0 --name othernet --passkey 123456
start_node 1 --name testnet --company 0x1234 --passkey 123456
start_node 2 --passkey 123456
start_node 3 --name testnet --passkey 123456
start_node 4 --name testnet --passkey 654321
othernet=${NODE_ADDR[0]} company=${NODE_ADDR[1]} noname=${NODE_ADDR[2]}
unlisted=${NODE_ADDR[3]} wrong=${NODE_ADDR[4]}
# Every node but one is listed: the advertisement refuses them before the whitelist is asked.
for a in "$othernet" "$company" "$noname" "$wrong"; do
    printf '{\n\taddress="%s"\n}\n' "$a"
done >/etc/bluetooth/quillond.conf

other_line="^$othernet passed over: another network name$"
company_line="^$company passed over: another company identifier \\(0xFFFF wanted\\)$"
noname_line="^$noname passed over: no network name in its advertisement$"
unlisted_line="^$unlisted is not in white list$"
listed_line="^$wrong is in white list$"
failed_line="^Device $wrong pairing failed: wrong passkey$"
backoff_line="^$wrong passed over: its latest attempts failed,"
backoff_line+=" tried again in [0-9]+ cycles? \\(about [0-9]+ s\\)$"
paused_line="^$wrong passed over: pairing paused for [0-9]+ s more$"
pause_line='^Pairing paused for 60 s: 3 pairings with the passkey failed'

# LOG ERE: how many lines of the daemon's log match.
count() { grep -c -E "$2" "$OUT/$1" || true; }
# LOG ERE N: there are exactly N such lines.
check_count() { check_eq "lines matching /$2/" "$3" "$(count "$1" "$2")"; }

step "-v -W: each node's reason once, whatever the number of discoveries"
daemon_start verbose.log -i hci$R -t 1 -w 1 -v -W -a testnet:123456
for ere in "$other_line" "$company_line" "$noname_line" "$unlisted_line" "$listed_line" \
    "$failed_line" "$backoff_line"; do
    expect_line "$OUT/verbose.log" "$ere" 30
done
# The wrong node's third failure within a minute (back-off 1, then 2 cycles) pauses pairing; it
# is passed over for that once its back-off has run out.
expect_line "$OUT/verbose.log" "$pause_line" 60
expect_line "$OUT/verbose.log" "$paused_line" 30
btmon_sync
scans=$(daemon_scans $R)
echo "$scans discoveries so far"
(( scans >= 5 )) || fail "only $scans discoveries: too few to show the reasons said once"

step "two nodes go away for longer than 30 s and come back: a new appearance each"
node_leave 0
node_leave 3
nap 32
node_return 0
node_return 3
_twice() { (( $(count verbose.log "$1") == 2 )); }
wait_until 20 "the other network's node passed over again" _twice "$other_line"
wait_until 20 "the unlisted node refused again" _twice "$unlisted_line"
nap 4 # more discoveries
btmon_sync
echo "$(daemon_scans $R) discoveries in all"
kill -TERM "$DAEMON"
daemon_wait 30
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/verbose.log"
check_count verbose.log "$other_line" 2
check_count verbose.log "$unlisted_line" 2
check_count verbose.log "$company_line" 1
check_count verbose.log "$noname_line" 1
check_count verbose.log "$listed_line" 1
check_count verbose.log "$backoff_line" 1
check_count verbose.log "$paused_line" 1
check_eq "passed-over lines in all" 6 "$(count verbose.log ' passed over: ')"
check_eq "failed pairings said" "$(pair_requests $R "$wrong")" "$(count verbose.log "$failed_line")"
check_count verbose.log 'more lines about passed-over nodes were not shown' 0

step "without -v: no passed-over lines, the failed pairing still said"
btmon_sync
scans_before=$(daemon_scans $R)
daemon_start quiet.log -i hci$R -t 1 -w 1 -W -a testnet:123456
expect_line "$OUT/quiet.log" "$failed_line" 30
# Its back-off, and the others, through several more discoveries.
nap 5
btmon_sync
(( $(daemon_scans $R) - scans_before >= 4 )) || fail "too few discoveries without -v"
kill -TERM "$DAEMON"
daemon_wait 30
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/quiet.log"
check_count quiet.log 'passed over' 0
check_count quiet.log "$unlisted_line" 1
check_count quiet.log "$listed_line" 1
echo "PASS"
