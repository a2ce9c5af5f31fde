#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The OpenWrt package's uci-defaults script (the nodes' network set-up), sourced as OpenWrt
# sources it, on the network, dhcp and firewall configurations of a fresh router
# (openwrt-defaults/) and on owners' changes of them, with the stand-in uci and logger: what it
# adds, that a second run changes nothing, and that it leaves alone what an owner configured.
# Each case runs under every shell given (default: sh, and busybox's ash when it is there).
#
# Usage: uci_defaults_test.sh [SHELL...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
script=$here/../../packaging/openwrt/quillond/files/quillond.uci-defaults
shipped_config=$here/../../packaging/openwrt/quillond/files/quillond.config
defaults=$here/openwrt-defaults
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QUILLON_TEST_CONFIG_DIR=$work/config QUILLON_TEST_CALLS=$work/calls
export PATH=$here/bin:$PATH
uci=$here/bin/uci

shells=("$@")
if [ ${#shells[@]} = 0 ]; then
    shells=(sh)
    command -v busybox >/dev/null && shells+=("busybox sh")
fi

passed=0 failed=0
pass() { passed=$((passed + 1)); }
failure() {
    failed=$((failed + 1))
    echo "FAIL ($shell): $case: $1"
    [ $# -lt 3 ] || diff <(echo "$2") <(echo "$3") | sed 's/^/    /' || true
}
expect() { # WHAT EXPECTED ACTUAL
    if [ "$2" = "$3" ]; then pass; else failure "$1" "$2" "$3"; fi
}

# A fresh router's configuration, then EDIT (shell code run in the configuration folder).
prepare() {
    rm -rf "$QUILLON_TEST_CONFIG_DIR"
    mkdir -p "$QUILLON_TEST_CONFIG_DIR"
    cp "$defaults"/network "$defaults"/dhcp "$defaults"/firewall "$QUILLON_TEST_CONFIG_DIR"/
    cp "$shipped_config" "$QUILLON_TEST_CONFIG_DIR"/quillond
    (cd "$QUILLON_TEST_CONFIG_DIR" && eval "$1")
}

# Every configuration file, as it stands.
snapshot() {
    local file
    for file in "$QUILLON_TEST_CONFIG_DIR"/*; do
        echo "== ${file##*/}"
        cat "$file"
    done
}

# Sourced in a subshell from /etc/uci-defaults, as OpenWrt does it; the stand-ins as functions
# (busybox's ash runs its own logger applet before any program on PATH). Sets calls.
run_script() {
    : >"$QUILLON_TEST_CALLS"
    # shellcheck disable=SC2016 # the code is for the shell under test
    $shell -c 'for standin in "$1"/bin/*; do
            eval "${standin##*/}() { \"$standin\" \"\$@\"; }"
        done
        ( . "$2" )' sh "$here" "$script" ||
        failure "status $?"
    calls=$(cat "$QUILLON_TEST_CALLS")
}

show() { "$uci" -q show "$1" || true; }

added_network="network.ble=interface
network.ble.device='bt0'
network.ble.proto='static'
network.ble.ip6assign='64'"
added_dhcp="dhcp.ble=dhcp
dhcp.ble.interface='ble'
dhcp.ble.ignore='1'
dhcp.ble.ra='server'
dhcp.ble.ra_default='2'
dhcp.ble.dhcpv6='disabled'
dhcp.ble.ra_flags='none'"
added_zone="firewall.ble=zone
firewall.ble.name='ble'
firewall.ble.network='ble'
firewall.ble.input='ACCEPT'
firewall.ble.output='ACCEPT'
firewall.ble.forward='REJECT'"
added_forwardings="firewall.ble_lan=forwarding
firewall.ble_lan.src='ble'
firewall.ble_lan.dest='lan'
firewall.lan_ble=forwarding
firewall.lan_ble.src='lan'
firewall.lan_ble.dest='ble'"
log_prefix="call: logger -t quillond network set-up:"
# Said on the installer's terminal too: the restart is the owner's to do.
interface_added="$log_prefix interface ble for bt0 added
call: logger -s -t quillond network set-up: on a running router, /etc/init.d/network restart gives bt0 its prefix (a reload does not)"
marked="call: uci set quillond.main.network_added=1
call: uci commit quillond"

# set_up CASE EDIT ADDED-NETWORK ADDED-DHCP ADDED-FIREWALL LOG: the script adds exactly these
# sections (at the end of each configuration, everything else as it was), logs LOG and marks
# quillond.main.network_added; run again, it changes nothing, and neither does a run without
# the mark (a router set up before there was one) but for the mark.
set_up() {
    local edit=$2 network=$3 dhcp=$4 firewall=$5 log=$6 before_network before_dhcp before_firewall
    local before_quillond first
    case=$1
    for shell in "${shells[@]}"; do
        prepare "$edit"
        before_network=$(show network) before_dhcp=$(show dhcp) before_firewall=$(show firewall)
        before_quillond=$(show quillond)
        run_script
        expect "network" "$before_network${network:+$'\n'$network}" "$(show network)"
        expect "dhcp" "$before_dhcp${dhcp:+$'\n'$dhcp}" "$(show dhcp)"
        expect "firewall" "$before_firewall${firewall:+$'\n'$firewall}" "$(show firewall)"
        expect "quillond" "$before_quillond"$'\n'"quillond.main.network_added='1'" "$(show quillond)"
        expect "what it logged" "$log" "$(grep logger <<<"$calls" || true)"
        [ -z "$(ls -A "$QUILLON_TEST_CONFIG_DIR/.staged" 2>/dev/null)" ] || failure "changes left uncommitted"
        first=$(snapshot)
        run_script
        expect "second run: changes" "" "$(grep -v logger <<<"$calls" || true)"
        expect "second run: configuration" "$first" "$(snapshot)"
        "$uci" delete quillond.main.network_added && "$uci" commit quillond
        run_script
        expect "without the mark: changes" "$marked" "$(grep -v logger <<<"$calls" || true)"
        expect "without the mark: configuration" "$first" "$(snapshot)"
    done
}

# left_alone CASE EDIT LOG: nothing changes, and it says LOG.
left_alone() {
    local edit=$2 log=$3 before
    case=$1
    for shell in "${shells[@]}"; do
        prepare "$edit"
        before=$(snapshot)
        run_script
        expect "configuration" "$before" "$(snapshot)"
        expect "calls" "$log" "$calls"
    done
}

set_up "a fresh router" "" \
    "$added_network" "$added_dhcp" "$added_zone"$'\n'"$added_forwardings" \
    "$interface_added
$log_prefix router advertisements on ble added
$log_prefix firewall zone ble added
$log_prefix forwarding from zone ble to zone lan added
$log_prefix forwarding from zone lan to zone ble added"

set_up "a configuration from before the option: set up as well" \
    "sed -i '/setup_network/d' quillond" \
    "$added_network" "$added_dhcp" "$added_zone"$'\n'"$added_forwardings" \
    "$interface_added
$log_prefix router advertisements on ble added
$log_prefix firewall zone ble added
$log_prefix forwarding from zone ble to zone lan added
$log_prefix forwarding from zone lan to zone ble added"

set_up "an owner's interface ble for bt0 with its advertisements: the zone is added" \
    "printf '\nconfig interface ble\n\toption device bt0\n\toption proto static\n\toption ip6assign 64\n' >>network
     printf '\nconfig dhcp\n\toption interface ble\n\toption ra server\n' >>dhcp" \
    "" "" "$added_zone"$'\n'"$added_forwardings" \
    "$log_prefix firewall zone ble added
$log_prefix forwarding from zone ble to zone lan added
$log_prefix forwarding from zone lan to zone ble added"

set_up "an owner's forwarding from the nodes to the LAN is kept, the other one added" \
    "printf '\nconfig forwarding\n\toption src ble\n\toption dest lan\n' >>firewall" \
    "$added_network" "$added_dhcp" "$added_zone
firewall.lan_ble=forwarding
firewall.lan_ble.src='lan'
firewall.lan_ble.dest='ble'" \
    "$interface_added
$log_prefix router advertisements on ble added
$log_prefix firewall zone ble added
$log_prefix forwarding from zone lan to zone ble added"

set_up "no zone lan: the zone without forwardings" \
    "sed -i \"s/option name 'lan'/option name 'home'/\" firewall" \
    "$added_network" "$added_dhcp" "$added_zone" \
    "$interface_added
$log_prefix router advertisements on ble added
$log_prefix firewall zone ble added
$log_prefix no firewall zone lan: no forwarding set up"

set_up "no firewall and no dhcp configuration: the interface only" "rm firewall dhcp" \
    "$added_network" "" "" \
    "$interface_added
$log_prefix no /etc/config/dhcp: no router advertisements set up
$log_prefix no /etc/config/firewall: no zone set up"

left_alone "turned off" "sed -i \"s/setup_network '1'/setup_network '0'/\" quillond" ""
left_alone "turned off with another spelling of false" \
    "sed -i \"s/setup_network '1'/setup_network 'off'/\" quillond" ""
left_alone "an owner's interface for bt0" \
    "printf '\nconfig interface sensors\n\toption device bt0\n\toption proto static\n\toption ip6addr fd00:1::1/64\n' >>network" \
    "$log_prefix bt0 is already configured in /etc/config/network: nothing changed"
left_alone "bt0 as a port of the LAN's bridge" \
    "sed -i \"s/list ports 'lan3'/list ports 'lan3'\n\tlist ports 'bt0'/\" network" \
    "$log_prefix bt0 is already configured in /etc/config/network: nothing changed"
left_alone "bt0 in an old-style ifname list" \
    "sed -i \"s/option device 'br-lan'/option ifname 'eth0 bt0 eth1'/\" network" \
    "$log_prefix bt0 is already configured in /etc/config/network: nothing changed"
left_alone "an owner's device section for bt0" \
    "printf '\nconfig device\n\toption name bt0\n\toption mtu 1280\n' >>network" \
    "$log_prefix bt0 is already configured in /etc/config/network: nothing changed"
left_alone "an interface ble of another device" \
    "printf '\nconfig interface ble\n\toption device wlan1\n\toption proto dhcp\n' >>network" \
    "$log_prefix network.ble is an interface of another device: nothing changed"
left_alone "a section ble of another kind" \
    "printf '\nconfig route ble\n\toption interface lan\n' >>network" \
    "$log_prefix network.ble is something else: nothing changed"
left_alone "our interface, and bt0 also configured elsewhere" \
    "printf '\nconfig interface ble\n\toption device bt0\n\toption proto static\n\nconfig interface other\n\toption device bt0\n' >>network" \
    "$log_prefix bt0 is configured elsewhere too: nothing changed"

# What an owner does by hand, with the stand-ins, in the shell under test.
by_hand() {
    # shellcheck disable=SC2016 # the code is for the shell under test
    $shell -c 'for standin in "$1"/bin/*; do
            eval "${standin##*/}() { \"$standin\" \"\$@\"; }"
        done
        eval "$2"' sh "$here" "$1" || failure "by hand: status $?"
}

# The undo, word for word as the README gives it (reload_config is the router's: not here).
readme_undo="uci set quillond.main.setup_network=0
uci delete network.ble; uci delete dhcp.ble; uci delete firewall.ble
uci delete firewall.ble_lan; uci delete firewall.lan_ble
uci commit"

# undone CASE UNDO LOG: set up on a fresh router, undone with UNDO, then run again (after a
# firmware upgrade): network, dhcp and firewall are the fresh router's, and it says LOG.
undone() {
    local undo=$2 log=$3 fresh
    case=$1
    for shell in "${shells[@]}"; do
        prepare ""
        fresh=$(show network; show dhcp; show firewall)
        run_script
        by_hand "$undo"
        expect "undone" "$fresh" "$(show network; show dhcp; show firewall)"
        run_script
        expect "run again: network, dhcp, firewall" "$fresh" "$(show network; show dhcp; show firewall)"
        expect "run again: calls" "$log" "$calls"
    done
}

undone "the README's undo: nothing comes back" "$readme_undo" ""
undone "the sections deleted, setup_network left on (LuCI): the mark keeps them out" \
    "${readme_undo#*$'\n'}" "$log_prefix set up before (quillond.main.network_added): nothing changed"

case="the mark deleted by the owner: set up again"
for shell in "${shells[@]}"; do
    prepare ""
    run_script
    first=$(snapshot)
    by_hand "${readme_undo#*$'\n'}
uci delete quillond.main.network_added; uci commit quillond"
    run_script
    expect "configuration" "$first" "$(snapshot)"
done

case="no section main in /etc/config/quillond: set up, and the mark in a new one"
for shell in "${shells[@]}"; do
    prepare ": >quillond"
    run_script
    expect "network" "$added_network" "$(show network.ble)"
    expect "quillond" "quillond.main=quillond
quillond.main.network_added='1'" "$(show quillond)"
done

case="an owner's zone ble for something else: network and dhcp set up, the firewall left alone"
for shell in "${shells[@]}"; do
    prepare "printf '\nconfig zone\n\toption name ble\n\tlist network guest\n' >>firewall"
    before=$(show firewall)
    run_script
    expect "network" "$added_network" "$(show network.ble)"
    expect "firewall" "$before" "$(show firewall)"
    expect "what it logged" "$interface_added
$log_prefix router advertisements on ble added
$log_prefix the zone ble is not for the interface ble: no zone set up" "$(grep logger <<<"$calls")"
done

case="the interface ble already in an owner's zone: the firewall left alone"
for shell in "${shells[@]}"; do
    prepare "sed -i \"s/list network 'lan'/list network 'lan'\n\tlist network 'ble'/\" firewall"
    before=$(show firewall)
    run_script
    expect "firewall" "$before" "$(show firewall)"
    expect "last thing logged" "$log_prefix the interface ble is in another zone: no zone set up" \
        "$(grep logger <<<"$calls" | tail -1)"
done

echo "uci_defaults_test: $passed passed, $failed failed (${shells[*]})"
[ "$failed" = 0 ]
