# SPDX-License-Identifier: GPL-2.0-or-later
# Eight nodes linked at once, and a ninth. In authentication mode with the whitelist: the eight
# linked as they become visible, several in a cycle, each linked node passed over from then on (it keeps
# advertising, and is never paired again); with eight linked the ninth is not tried; rmwl of one
# drops that link only, and the ninth takes its place; a datagram to each node's link-local
# address reaches that node and no other; a node that leaves is gone from the listing while the
# others stay, and is linked again when it comes back. Then the same without authentication.
# (The nodes become visible one after another, as the virtual controllers' handle numbering
# needs: see start_linkable_nodes in lib.sh.)
# timeout: 300
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

# btvirt makes at most 16 controllers: seven spares, eight nodes, the router. The ninth node
# takes the seventh spare's controller once the eight are linked (that spare's one held link, to
# node 8, is then no longer needed), and gives it back afterwards.
start_controllers 16
R=15 # router last: the kernel's 6LoWPAN connect goes through the newest usable controller
NINTH=6
hciconfig hci$R up
router=$(controller_addr $R)
lowpan_enable 1
start_linkable_nodes 8 $R --name testnet --passkey 123456
btmon_log=${BTMON_LOG:-$OUT/btmon.log}
addr_of() { echo "${NODE_ADDR[${LINKABLE[$1]}]}"; } # node j (1..8)

# The listing, sorted, in upper case; and the listing that the given nodes (indices) make.
listed() { lowpan_list | cut -d' ' -f1 | tr a-f A-F | sort; }
listing_of() {
    local k
    for k in "$@"; do echo "${NODE_ADDR[$k]}"; done | sort
}
listing_is() { [ "$(listed)" = "$1" ]; }
all8=(); for j in {1..8}; do all8+=("${LINKABLE[$j]}"); done

# LOG ADDR: how many times the daemon's log says it linked ADDR.
linked_lines() { grep -c "^Device $2 connect ok!$" "$OUT/$1" || true; }
# A regular expression for btmon's heading of one of the daemon's scans (as daemon_scans counts
# them), by its opcode: btmon shortens long names to keep the line width as its timestamps grow
# ("Start Service Dis.." becomes "Start Service Di.." at 10 s).
scan_heading='MGMT Command: .*[(]0x003a[)]'
# LINE ADDR...: for each address, the number of the daemon's scan (counted from line LINE of
# btmon's log on) in which the router's link to it came up.
link_scans() {
    local from=$1
    shift
    awk -v r="[hci$R]" -v from="$from" -v list="$*" -v head="$scan_heading" '
        BEGIN { n = split(list, want, " ") }
        NR <= from { next }
        /^[<>@=]/ {
            inr = index($0, r) > 0
            if (inr && $0 ~ head) scans++
            conn = 0
            next
        }
        inr && /LE (Enhanced )?Connection Complete/ { conn = 1 }
        conn && /Peer address: / {
            for (i = 1; i <= n; i++) if (index($0, want[i]) && !(i in at)) at[i] = scans + 0
        }
        END {
            for (i = 1; i <= n; i++) printf "%s%s", (i > 1 ? " " : ""), (i in at) ? at[i] : "none"
            print ""
        }' "$btmon_log"
}
# LINE: how many scans the daemon started after line LINE of btmon's log.
scans_since() {
    awk -v r="[hci$R]" -v from="$1" -v head="$scan_heading" '
        NR > from && /^[<>@=]/ && index($0, r) && $0 ~ head { scans++ }
        END { print scans + 0 }' "$btmon_log"
}

# LOG LINE: the daemon (started after line LINE of btmon's log, at START, a time of _now) links
# nodes 1..8 in order, each as soon as it becomes visible (several in one cycle of -t 1, where
# the daemon once took one per cycle); all eight listed.
link_all_eight() {
    local log=$1 from=$2 start=$3 j k addrs=() scans took
    for j in {1..8}; do
        k=${LINKABLE[$j]}
        addrs+=("${NODE_ADDR[$k]}")
        expect_line "$OUT/$log" "^Device ${NODE_ADDR[$k]} connect ok!$" 30
        expect_line "$(node_log "$k")" "^l2cap-connected $router" 10
        step "node $j linked"
    done
    wait_until 30 "all eight listed" listing_is "$(listing_of "${all8[@]}")"
    btmon_sync
    read -ra scans <<<"$(link_scans "$from" "${addrs[@]}")"
    [ "${#scans[@]}" = 8 ] && [[ ${scans[*]} != *none* ]] ||
        fail "the eight links in btmon's log: scans ${scans[*]}"
    echo "the daemon's discoveries in which nodes 1..8 were linked: ${scans[*]}"
    _now
    took=$(( (_NOW - start) / 1000000 ))
    echo "eight nodes linked $took s after the daemon's start"
    # One link per cycle took eight cycles and more; the nodes become visible one after another.
    (( took <= 60 )) || fail "eight nodes took $took s"
}

# LINE ADDR...: those of the addresses of which the router received no advertisement after its
# link to them came up (after line LINE of btmon's log): linked nodes that no scan met.
unseen_after_link() {
    local from=$1
    shift
    awk -v r="[hci$R]" -v from="$from" -v list="$*" '
        BEGIN { n = split(list, want, " ") }
        NR <= from { next }
        /^[<>@=]/ {
            inr = index($0, r) > 0
            conn = 0
            report = inr && index($0, "Device Found")
            next
        }
        inr && /LE (Enhanced )?Connection Complete/ { conn = 1 }
        conn && /Peer address: / {
            for (i = 1; i <= n; i++) if (index($0, want[i])) linked[i] = 1
        }
        inr && /Advertising Report/ { report = 1 }
        report && /Address: / {
            for (i = 1; i <= n; i++)
                if ((i in linked) && index($0, "Address: " want[i])) seen[i] = 1
        }
        END {
            for (i = 1; i <= n; i++) if (!(i in seen)) { printf "%s%s", sep, want[i]; sep = " " }
            print ""
        }' "$btmon_log"
}

# ADDR...: how many Pair Device requests the router was sent for each address.
pair_counts() {
    awk -v r="[hci$R]" -v list="$*" '
        BEGIN { n = split(list, want, " ") }
        /^@ MGMT Command: Pair Device/ && index($0, r) { p = 1; next }
        p { for (i = 1; i <= n; i++) if (index($0, "LE Address: " want[i])) c[i]++; p = 0 }
        END {
            for (i = 1; i <= n; i++) printf "%s%d", (i > 1 ? " " : ""), c[i]
            print ""
        }' "$btmon_log"
}

# Nodes whose link never dropped: no l2cap-disconnected in their logs.
never_dropped() {
    local k
    for k in "$@"; do
        expect_no_line "$(node_log "$k")" '^l2cap-disconnected' 0
    done
}

# The whitelist as addwl writes it (nine addwl runs would cost seconds under emulation).
for k in "${all8[@]}" $NINTH; do
    printf '{\n\taddress="%s"\n}\n' "${NODE_ADDR[$k]}"
done >/etc/bluetooth/quillond.conf
run_quillond lswl
check_eq "whitelist entries" 9 "$(wc -l <<<"$RUN_OUT")"

step "authentication mode with the whitelist: eight nodes, as they become visible"
btmon_sync
btmon_from=$(wc -l <"$btmon_log")
_now
daemon_start auth.log -i hci$R -t 1 -a testnet:123456 -W
link_all_eight auth.log "$btmon_from" "$_NOW"
run_quillond lscon
check_eq "lscon, sorted" "$(listing_of "${all8[@]}")" "$(tr a-f A-F <<<"$RUN_OUT" | sort)"
addrs8=(); for j in {1..8}; do addrs8+=("$(addr_of $j)"); done
check_eq "nodes 1..7 not met by a scan once linked" "" \
    "$(unseen_after_link "$btmon_from" "${addrs8[@]:0:7}")"
check_eq "Pair Device requests for nodes 1..8" "1 1 1 1 1 1 1 1" "$(pair_counts "${addrs8[@]}")"

step "the count check: with eight linked, a ninth advertising node is not tried"
stop_node $NINTH
start_node $NINTH --name testnet --passkey 123456 --off-at-exit
ninth=${NODE_ADDR[$NINTH]}
btmon_sync
from=$(wc -l <"$btmon_log")
nap 3 # three cycles of -t 1
kill -0 "$DAEMON" || fail "the daemon ended"
btmon_sync
check_eq "daemon scans with eight linked" 0 "$(scans_since "$from")"
check_eq "Pair Device requests for the ninth node" 0 "$(pair_counts "$ninth")"
expect_no_line "$(node_log $NINTH)" '^connected' 0

step "rmwl of node 1 drops its link only; the ninth node takes its place"
run_quillond rmwl "$(addr_of 1)"
expect_status 0
expect_out "Device $(addr_of 1) disconnect ok!"
expect_line "$(node_log "${LINKABLE[1]}")" "^l2cap-disconnected $router" 30
# The daemon may link the ninth within a second of the drop, sooner than a loaded guest polls:
# the listing is taken without it.
_others_listed() { [ "$(listed | grep -vxF "$ninth" || true)" = "$1" ]; }
wait_until 30 "node 1 gone from the listing, nodes 2..8 still there" \
    _others_listed "$(listing_of "${all8[@]:1}")"
expect_line "$OUT/auth.log" "^Device $ninth connect ok!$" 30
expect_line "$(node_log $NINTH)" "^l2cap-connected $router" 10
linked9=("${all8[@]:1}" $NINTH)
wait_until 30 "nodes 2..8 and the ninth listed" listing_is "$(listing_of "${linked9[@]}")"
never_dropped "${all8[@]:1}"
check_eq "Pair Device requests for node 1 (no longer in the whitelist)" 1 \
    "$(pair_counts "$(addr_of 1)")"

step "a datagram to each node's link-local address reaches that node only"
wait_ipv6 bt0
# The kernel's link-local address of a node: its address with fffe in the middle, the
# universal/local bit unchanged (00:AA:01:01:00:01 -> fe80::aa:1ff:fe01:1).
link_local() {
    local b
    IFS=: read -ra b <<<"${1,,}"
    printf 'fe80::%x:%x:%x:%x' $((16#${b[0]}${b[1]})) $((16#${b[2]}ff)) $((16#fe${b[3]})) \
        $((16#${b[4]}${b[5]}))
}
# TEXT: its bytes in hexadecimal, in HEX (builtins only: every process costs under emulation).
hex_of() {
    local i h
    HEX=
    for ((i = 0; i < ${#1}; i++)); do
        printf -v h '%02x' "'${1:i:1}"
        HEX+=$h
    done
}
# The nodes answer no Neighbour Solicitation: the router learns them as neighbours here, in one
# ip run.
for k in "${linked9[@]}"; do
    echo "neigh replace $(link_local "${NODE_ADDR[$k]}") lladdr ${NODE_ADDR[$k],,} dev bt0" \
        "nud permanent"
done | ip -6 -batch -
# (On 6.12 these go out only because the daemon has made bt0 send without a queue: see
# routed-nodes.)
for k in "${linked9[@]}"; do
    echo "datagram for hci$k -> $(link_local "${NODE_ADDR[$k]}")"
    echo "to-node-$k" >"/dev/udp/$(link_local "${NODE_ADDR[$k]}")%bt0/5683"
done
# Each arrives within milliseconds, but a loaded guest may show it in the node's log later; then
# a second for one that went astray too.
for k in "${linked9[@]}"; do
    hex_of "to-node-$k"
    expect_line "$(node_log "$k")" "^ipv6-packet .*data=.*${HEX}0a" 30 >/dev/null
done
nap 1
expected() { hex_of "to-node-$1"; echo "${HEX}0a"; }
hex_of to-node-
prefix=$HEX
for k in "${linked9[@]}"; do
    check_eq "datagrams that reached hci$k" "$(expected "$k")" \
        "$({ grep -o -E "${prefix}(3[0-9])+0a" "$(node_log "$k")" || true; } | sort -u)"
done

step "the ninth node goes, node 1 is in the whitelist again and linked again"
stop_node $NINTH
run_quillond addwl "$(addr_of 1)"
_twice() { (( $(linked_lines "$1" "$2") >= 2 )); }
wait_until 30 "node 1 linked again" _twice auth.log "$(addr_of 1)"
wait_until 30 "all eight listed" listing_is "$(listing_of "${all8[@]}")"
# The router bonded with the ninth node: its controller, a spare again, would be connected by the
# router's kernel as the bonded node whenever it advertises. Forgotten first, as an owner would.
run_quillond rmwl "$ninth"
expect_status 0
start_spare $NINTH

step "node 8 leaves: gone from the listing, the others stay; linked again when it comes back"
eight=${LINKABLE[8]}
node_leave "$eight"
wait_until 30 "node 8 gone from the listing" listing_is "$(listing_of "${all8[@]:0:7}")"
node_return "$eight"
wait_until 30 "node 8 linked again" _twice auth.log "$(addr_of 8)"
wait_until 30 "all eight listed" listing_is "$(listing_of "${all8[@]}")"
never_dropped "${all8[@]:1:6}"
kill -TERM "$DAEMON"
daemon_wait 30
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
for j in {2..7}; do
    check_eq "link lines for node $j" 1 "$(linked_lines auth.log "$(addr_of $j)")"
done
check_eq "Pair Device requests for nodes 2..7" "1 1 1 1 1 1" "$(pair_counts "${addrs8[@]:1:6}")"

step "without authentication: every link dropped first"
sleep 0.5 | btmgmt --index $R power off
wait_until 30 "the listing empty" listing_is ""
power_on $R
drops() { grep -c '^l2cap-disconnected' "$(node_log "$1")" || true; }
drops_before=(); for k in "${all8[@]}"; do drops_before+=("$(drops "$k")"); done
btmon_sync
btmon_from=$(wc -l <"$btmon_log")
_now
daemon_start plain.log -i hci$R -t 1
link_all_eight plain.log "$btmon_from" "$_NOW"
check_eq "nodes 1..7 not met by a scan once linked" "" \
    "$(unseen_after_link "$btmon_from" "${addrs8[@]:0:7}")"

step "node 5 leaves and comes back; the others stay linked"
five=${LINKABLE[5]}
node_leave "$five"
rest=(); for k in "${all8[@]}"; do [ "$k" = "$five" ] || rest+=("$k"); done
wait_until 30 "node 5 gone from the listing" listing_is "$(listing_of "${rest[@]}")"
node_return "$five"
wait_until 30 "node 5 linked again" _twice plain.log "$(addr_of 5)"
wait_until 30 "all eight listed" listing_is "$(listing_of "${all8[@]}")"
kill -TERM "$DAEMON"
daemon_wait 30
check_eq "status after SIGTERM" 0 "$DAEMON_STATUS"
for j in 1 2 3 4 6 7 8; do
    check_eq "link lines for node $j" 1 "$(linked_lines plain.log "$(addr_of $j)")"
done
for i in "${!all8[@]}"; do
    k=${all8[$i]}
    [ "$k" = "$five" ] && continue
    check_eq "links dropped at node hci$k without authentication" "${drops_before[$i]}" \
        "$(drops "$k")"
done
echo "PASS"
