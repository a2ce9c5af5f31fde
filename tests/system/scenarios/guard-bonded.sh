# SPDX-License-Identifier: GPL-2.0-or-later
# The owner's nodes before a stranger. In authentication mode the guard's pause (after failed
# pairings from fresh addresses, as someone guessing the passkey makes them) stops first
# pairings only: a bonded node that comes back during the pause is linked again at once by its
# kept key, without the passkey, while a stranger with the right passkey is not paired during it
# (auth-guessing shows pairing again once a pause is over). And a node that never answers its
# passkey request holds the pairing slot for the daemon's limit only (cancelled after 10 s, not
# the kernel's 30 s), while a bonded node that comes back meanwhile is linked without waiting
# for it.
# timeout: 300
# also: 6.12-bt4 6.1-bt5
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

# hci0 a spare (the bonded node's held link in the second part), hci1 the bonded node, hci2 one
# node after another (the attacker's, the stranger, the silent node), hci3 the router: last, as
# the kernel's 6LoWPAN connect goes through the newest usable controller.
start_controllers 4
R=3
power_on $R
router=$(controller_addr $R)
lowpan_enable 1
bonds=/etc/bluetooth/quillond.bonds

passkeys() { grep -c '^passkey-request' "$(node_log 1)" || true; }
links() { grep -c "^l2cap-connected $router" "$(node_log 1)" || true; }
links_are() { [ "$(links)" = "$1" ]; }
nothing_listed() { [ -z "$(lowpan_list)" ]; }
# LOG: the line number of the first line matching ERE in the daemon's log, or nothing.
line_of() { grep -n -m1 -E "$2" "$OUT/$1" | cut -d: -f1; }
# The time stamp (the kernel's, from btmon's log) of the first management command OPCODE
# (e.g. 0x0019) to the router about ADDRESS, or nothing.
command_time() {
    awk -v k="[hci$R]" -v op="($1)" -v addr="LE Address: $2" '
        /^@ MGMT Command: / && index($0, k) && index($0, op) { stamp = $NF; next }
        stamp != "" && index($0, addr) { print stamp; exit }
        /^[@<>=]/ { stamp = "" }' "$BTMON_LOG"
}
# T0 (a time of _now): the seconds since then.
seconds_since() {
    _now
    awk -v us=$(( _NOW - $1 )) 'BEGIN { printf "%.2f", us / 1e6 }'
}
pause_line='^Pairing paused for ([0-9]+) s: 3 pairings with the passkey failed within 10 minutes'

step "a node pairs with the passkey and is bonded, then leaves"
start_node 1 --name testnet --passkey 123456 --sc --off-at-exit
bonded=${NODE_ADDR[1]}
daemon_start guard.log -i hci$R -t 1 -w 1 -v -a testnet:123456
expect_line "$OUT/guard.log" "^Device $bonded connect ok!$" 30
wait_until 30 "the bonded node linked" links_are 1
check_eq "passkey requests at the bonded node" 1 "$(passkeys)"
grep -q -i "^ltk $bonded public " "$bonds" || fail "no long term key of $bonded kept"
node_leave 1
wait_until 30 "its link gone" nothing_listed

step "wrong passkeys from three fresh addresses pause pairing"
# The nodes on hci2 take fresh static addresses, and so pair legacy: on a Bluetooth 5 controller
# a static identity needs BR/EDR off, and Secure Connections needs it on.
# ADDRESS: a node on hci2 with that static address and a wrong passkey, until its pairing has
# failed; then it stops, and hci2 with it, so that nothing answers as that node any more.
wrong_node() {
    start_node 2 --static-addr "$1" --name testnet --passkey 654321 --off-at-exit
    expect_line "$(node_log 2)" "^auth-failed $router " 20
    stop_node 2
}
wrong_node C0:00:00:00:00:0A
wrong_node C0:00:00:00:00:0B
wrong_node C0:00:00:00:00:0C
expect_line "$OUT/guard.log" "$pause_line" 30
check_eq "the pause" 60 "${BASH_REMATCH[1]}"
_now
paused_at=$_NOW

step "during the pause a stranger with the right passkey is not paired"
stranger=C0:00:00:00:00:0D
scans_before=$(daemon_scans $R)
start_node 2 --static-addr $stranger --name testnet --passkey 123456 --off-at-exit
stranger_paused="^$stranger passed over: pairing paused for [0-9]+ s more$"
expect_line "$OUT/guard.log" "$stranger_paused" 20

step "the bonded node comes back during the pause: linked again at once, no passkey"
_now
t0=$_NOW
node_return 1
wait_until 20 "the bonded node linked again" links_are 2
echo "the bonded node was linked again $(seconds_since "$t0") s after it came back"
check_eq "passkey requests at the bonded node" 1 "$(passkeys)"
_twice() { (( $(grep -c "^Device $bonded connect ok!$" "$OUT/guard.log") == 2 )); }
wait_until 10 "the daemon's second link line for the bonded node" _twice
# The stranger stays in view for a while longer: a few more of the daemon's discoveries report it.
nap 4
btmon_sync
_now
into_pause=$(( (_NOW - paused_at) / 1000000 ))
in_view=$(( $(daemon_scans $R) - scans_before ))
echo "checked $into_pause s into the pause, after $in_view discoveries with the stranger in view"
(( into_pause < 58 )) || fail "the checks took $into_pause s, past most of the pause: inconclusive"
(( in_view >= 4 )) || fail "only $in_view discoveries with the stranger in view"
check_eq "Pair Device requests for the stranger" 0 "$(pair_requests $R $stranger)"
expect_no_line "$(node_log 2)" '^(connected|passkey-request)' 0
check_eq "lines about the stranger's pause (once per appearance)" 1 \
    "$(grep -c -E "$stranger_paused" "$OUT/guard.log")"
stop_node 2
kill -TERM "$DAEMON"
daemon_wait 30
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/guard.log"

step "the bonded node leaves; it comes back holding a link of its own, to line up second"
stop_node 1
cp "$(node_log 1)" "$OUT/node1-first.log"
wait_until 30 "its link gone" nothing_listed
start_spare 0
# Its controller keeps the keys across the tool's restart. With its link to the spare its next
# connection handle is the router's second: it advertises only once the router has one link.
start_node 1 --hold 0 --advertise-aligned $R --name testnet --passkey 123456 --sc --off-at-exit
_await_node_line 1 '^holds-done ' 60

step "a silent node holds the pairing slot; the bonded node is linked meanwhile"
# A fresh daemon: the guard's count starts again.
daemon_start slot.log -i hci$R -t 1 -w 1 -v -a testnet:123456
expect_line "$OUT/slot.log" '^Run 6lowpan' 15
silent=C0:00:00:00:00:0E
start_node 2 --static-addr $silent --name testnet --off-at-exit
expect_line "$(node_log 2)" "^passkey-request $router" 30
_now
t0=$_NOW
expect_line "$(node_log 1)" "^l2cap-connected $router" 30
echo "the bonded node was linked $(seconds_since "$t0") s after the silent node's passkey request"
expect_line "$OUT/slot.log" "^Device $bonded connect ok!$" 10
cancelled="^Device $silent pairing cancelled: no answer within 10 s$"
expect_line "$OUT/slot.log" "$cancelled" 40
linked_at=$(line_of slot.log "^Device $bonded connect ok!$")
cancelled_at=$(line_of slot.log "$cancelled")
(( linked_at < cancelled_at )) ||
    fail "the bonded node was linked only after the silent node's pairing ended"
btmon_sync
paired_t=$(command_time 0x0019 $silent)
cancel_t=$(command_time 0x001a $silent)
if [ -z "$paired_t" ] || [ -z "$cancel_t" ]; then
    fail "no Pair Device or no Cancel Pair Device for $silent in btmon's log"
fi
held=$(awk -v a="$paired_t" -v b="$cancel_t" 'BEGIN { printf "%.1f", b - a }')
echo "the silent node held the pairing slot for $held s (Pair Device to Cancel Pair Device)"
# The daemon's limit: 10 s for the passkey request and 10 s for the end after it; the passkey
# request comes within a second or two. The kernel's own pairing timeout is 30 s.
awk -v h="$held" 'BEGIN { exit !(h >= 9.5 && h <= 25) }' ||
    fail "the silent node's pairing was cancelled $held s after it began"
expect_no_line "$(node_log 2)" '^passkey-reply' 0
check_eq "passkey requests at the bonded node" 0 "$(passkeys)"
expect_no_line "$OUT/slot.log" "^Device $bonded pairing" 0
stop_node 2
nap 2
check_match "the listing" "^${bonded,,} " "$(lowpan_list)"
kill -TERM "$DAEMON"
daemon_wait 30
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
cat "$OUT/slot.log"
echo "PASS"
