# SPDX-License-Identifier: GPL-2.0-or-later
# A linked node reachable from the LAN: radvd (started before bt0 exists) announces a prefix on
# bt0, the node takes its address under it, and datagrams are routed through the router between
# the node and a LAN (a network namespace of its own behind a veth pair, its default route via
# the router), both ways; the router itself reaches the node too. Then the last link goes and
# comes back with bt0: radvd, still running, announces the prefix on the new bt0, and the LAN
# reaches the node through it. The daemon makes each bt0 send without a queue as it comes up:
# on 6.12 the 6LoWPAN module drops every unicast datagram to a node that went through one.
# timeout: 150
# also: 6.12-bt4 6.1-bt5
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"

nodes_prefix=2001:db8:1:: # the nodes' /64 on bt0
router_lan=2001:db8:2::1  # the router's and a host's address on the LAN's /64
lan_host=2001:db8:2::2
lan() { ip netns exec lan "$@"; }

step "the LAN: a namespace behind a veth pair, its default route via the router"
ip netns add lan
ip link add veth-router type veth peer name veth-lan
ip link set veth-lan netns lan
ip addr add "$router_lan/64" dev veth-router nodad
ip link set veth-router up
lan ip link set lo up
lan ip addr add "$lan_host/64" dev veth-lan nodad
lan ip link set veth-lan up
lan ip -6 route add default via "$router_lan"
echo 1 >/proc/sys/net/ipv6/conf/all/forwarding
# Every datagram to port 5684 on the LAN host, as it arrives.
lan socat -u UDP6-RECV:5684 "OPEN:$OUT/lan-received,creat,append" {_nap_fd}<&- &

step "radvd on bt0, which is not there yet"
cat >/run/radvd.conf <<EOF
interface bt0 {
    IgnoreIfMissing on;
    AdvSendAdvert on;
    MinRtrAdvInterval 3;
    MaxRtrAdvInterval 4;
    prefix $nodes_prefix/64 {
        AdvOnLink on;
        AdvAutonomous on;
    };
};
EOF
radvd -n -C /run/radvd.conf -p /run/radvd.pid -m logfile -l "$OUT/radvd.log" {_nap_fd}<&- &
RADVD=$!

start_controllers 2
power_on 0
start_node 1 --send-udp "$lan_host" 5684 quillon-from-node
node=${NODE_ADDR[1]}
# The kernel's interface identifier for the node: its address with ff:fe in the middle.
IFS=: read -r a5 a4 a3 a2 a1 a0 <<<"${node,,}"
node_address=$(printf '2001:db8:1:0:%x:%x:%x:%x' $((16#$a5$a4)) $((16#${a3}ff)) $((16#fe$a2)) $((16#$a1$a0)))

# link_node: quillond (without authentication) links the node; bt0 appears and gets the
# router's address on the nodes' prefix, as the router's network set-up gives it (ifupdown's
# allow-hotplug, netifd) when the device appears.
link_node() {
    expect_line "$OUT/$1" "^Device $node connect ok!$" 20
    expect_line "$(node_log 1)" "^l2cap-connected $(controller_addr 0)\$" 10
    wait_netdev bt0
    ip addr add "${nodes_prefix}1/64" dev bt0 nodad
}

step "quillond links the node"
daemon_start daemon.log -i hci0 -t 1 -w 2
link_node daemon.log

step "the node hears the prefix and takes its address"
expect_line "$(node_log 1)" "^router-advertisement prefix=$nodes_prefix/64\$" 30
expect_line "$(node_log 1)" "^address $node_address\$" 0

step "node to LAN: routed through the router"
expect_line "$(node_log 1)" "^udp-sent $node_address $lan_host 5684\$" 30
# (socat writes the datagrams as they are: no line ends)
wait_until 30 "the node's datagram on the LAN host" grep -q quillon-from-node "$OUT/lan-received"

# hex TEXT: TEXT as the node tool's ipv6-packet lines show it.
hex() { printf %s "$1" | od -An -tx1 | tr -d ' \n'; }

# lan_to_node TEXT: a datagram from the LAN host to the node arrives, after the router asked for
# the node's link-layer address and the node answered.
lan_to_node() {
    local answers
    answers=$(grep -c "^neighbour-advertisement $node_address\$" "$(node_log 1)" || true)
    lan bash -c "echo $1 >/dev/udp/$node_address/5683"
    _answered() { (( $(grep -c "^neighbour-advertisement $node_address\$" "$(node_log 1)") > answers )); }
    wait_until 30 "the node's neighbour advertisement" _answered
    check_match "the router's neighbour entry for the node" "$node_address lladdr ${node,,}" \
        "$(ip -6 neigh show dev bt0)"
    expect_line "$(node_log 1)" "^ipv6-packet .*data=.*$(hex "$1")" 30
}

step "bt0 sends without a queue (the daemon sees to it as bt0 comes up)"
wait_until 30 "bt0 without a queue" sh -c 'tc qdisc show dev bt0 | grep -q "^qdisc noqueue "'

step "LAN to node: routed through the router, the node found by neighbour discovery"
lan_to_node quillon-from-lan

step "router to node: the router's own datagram"
echo quillon-from-router >/dev/udp/"$node_address"/5683
expect_line "$(node_log 1)" "^ipv6-packet .*data=.*$(hex quillon-from-router)" 30

step "the last link goes, bt0 with it, and comes back: radvd announces on the new bt0"
ras=$(grep -c '^router-advertisement' "$(node_log 1)")
# (rmwl drops a node's link, whether or not it stands in the whitelist)
run_quillond rmwl "$node"
expect_out "Device $node disconnect ok!"
wait_no_netdev bt0 30
kill -0 "$RADVD" 2>/dev/null || fail "radvd ended when bt0 went"
# The daemon, still running, links the node again in one of its next cycles.
: >"$OUT/relinked.log"
tail -n0 -f "$OUT/daemon.log" >"$OUT/relinked.log" {_nap_fd}<&- &
link_node relinked.log
_more_ras() { (( $(grep -c '^router-advertisement' "$(node_log 1)") > ras )); }
wait_until 30 "a router advertisement on the new bt0" _more_ras
kill -0 "$RADVD" 2>/dev/null || fail "radvd ended"
step "LAN to node through the new bt0"
wait_until 30 "the new bt0 without a queue" sh -c 'tc qdisc show dev bt0 | grep -q "^qdisc noqueue "'
lan_to_node quillon-again-from-lan
kill -INT "$DAEMON"
daemon_wait 30
echo PASS
