#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The procd init script of the OpenWrt package, run for each kind of configuration with
# stand-ins for what exists only on a router (rc.common, procd's and UCI's shell functions, the
# uci command, logger, modprobe, mount): the checks of the options, the kernel
# preparation and what procd gets. Each case runs under every shell given (default: sh, and
# busybox's ash as on a router when busybox is there). Needs root: /sys/kernel/debug is a
# scratch tmpfs in a private mount namespace, so 6lowpan_enable is a plain file here.
#
# Usage: init_test.sh [SHELL...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
init=$here/../../packaging/openwrt/quillond/files/quillond.init
shipped_config=$here/../../packaging/openwrt/quillond/files/quillond.config

if [ -z "${QUILLON_TEST_NAMESPACE:-}" ]; then
    [ "$(id -u)" = 0 ] || { echo "init_test: needs root (a private mount namespace)" >&2; exit 1; }
    exec unshare -m env QUILLON_TEST_NAMESPACE=1 "$0" "$@"
fi
mount --make-rprivate /
mount -t tmpfs quillond-test /sys/kernel/debug
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QUILLON_TEST_CONFIG_DIR=$work/config QUILLON_TEST_CALLS=$work/calls
export PATH=$here/bin:$PATH
mkdir -p "$QUILLON_TEST_CONFIG_DIR"

shells=("$@")
if [ ${#shells[@]} = 0 ]; then
    shells=(sh)
    command -v busybox >/dev/null && shells+=("busybox sh")
fi

# The wireless configuration of the cases, unless a case sets its own: the first interface with
# a WPA passphrase, the second with a key that begins with six digits.
default_wireless="config wifi-device 'radio0'
	option type 'mac80211'

config wifi-iface 'default_radio0'
	option device 'radio0'
	option mode 'ap'
	option ssid 'OpenWrt'
	option encryption 'psk2'
	option key 'correct horse battery'

config wifi-iface 'sensors'
	option device 'radio0'
	option mode 'ap'
	option ssid 'Sensors'
	option encryption 'psk2'
	option key '40719288'"
wireless=$default_wireless

passed=0 failed=0
# check NAME CONFIG EXPECTED [ACTION]: EXPECTED is what the script told procd, then the
# recorded calls, then "6lowpan_enable=" and the file's content. $wireless is the wireless
# configuration ("none": no such file).
check() {
    local name=$1 config=$2 expected=$3 action=${4:-start} actual shell
    for shell in "${shells[@]}"; do
        # Never the real debugfs: the script mounts one if the scratch tmpfs is gone.
        [ "$(stat -f -c %T /sys/kernel/debug)" = tmpfs ] ||
            { echo "init_test: /sys/kernel/debug is no longer the scratch tmpfs" >&2; exit 1; }
        rm -rf /sys/kernel/debug/* "$QUILLON_TEST_CALLS" "${QUILLON_TEST_CONFIG_DIR:?}"/*
        mkdir /sys/kernel/debug/bluetooth
        echo 0 >/sys/kernel/debug/bluetooth/6lowpan_enable
        touch "$QUILLON_TEST_CALLS"
        printf '%s\n' "$config" >"$QUILLON_TEST_CONFIG_DIR/quillond"
        [ "$wireless" = none ] || printf '%s\n' "$wireless" >"$QUILLON_TEST_CONFIG_DIR/wireless"
        actual=$(
            $shell "$here/rc.common" "$init" "$action" 2>&1 || echo "status $?"
            cat "$QUILLON_TEST_CALLS"
            echo "6lowpan_enable=$(cat /sys/kernel/debug/bluetooth/6lowpan_enable)"
        )
        if [ "$actual" = "$expected" ]; then
            passed=$((passed + 1))
        else
            failed=$((failed + 1))
            echo "FAIL ($shell): $name"
            diff <(echo "$expected") <(echo "$actual") | sed 's/^/    /' || true
        fi
    done
}

# section [NAME] OPTION=VALUE...: a quillond section (named main unless NAME=... comes first).
section() {
    local name=main
    case ${1:-} in NAME=*) name=${1#NAME=}; shift ;; esac
    printf "config quillond '%s'\n" "$name"
    for option in "$@"; do
        printf "\toption %s '%s'\n" "${option%%=*}" "${option#*=}"
    done
}

prepared="call: mount -t debugfs debugfs /sys/kernel/debug
call: modprobe bluetooth_6lowpan"
procd_params="param stdout: [1]
param stderr: [1]
param respawn: [3600] [5] [5]
param term_timeout: [15]"

# started NAME SECTION-OPTIONS COMMAND-WORDS [6LOWPAN_ENABLE [EXTRA-PARAMS [CALLS]]]: the
# instance of section main, started with the command line /usr/sbin/quillond COMMAND-WORDS;
# CALLS are the calls recorded before the kernel's preparation.
started() {
    local name=$1 options=$2 words=$3 enable=${4:-0} extra=${5:-} calls=${6:-}
    local word command=
    for word in $words; do command="$command [$word]"; done
    # shellcheck disable=SC2086 # the options are words
    check "$name" "$(section $options)" "instance main
${extra:+$extra
}$procd_params
command: [/usr/sbin/quillond]$command
${calls:+$calls
}$prepared
6lowpan_enable=$enable"
}

refused() {
    local name=$1 option=$2 message=$3
    shift 3
    check "refused: $name" "$(section enabled=1 "$@")" \
        "status 1
call: logger -s -t quillond -p daemon.err section main, option $option: $message; quillond not started
6lowpan_enable=0"
}

check "the shipped configuration starts nothing" "$(cat "$shipped_config")" \
    "6lowpan_enable=0"
check "disabled: nothing checked, nothing started" "$(section enabled=0 scan_interval=0x10)" \
    "6lowpan_enable=0"
# Every instance waits for a controller that is not there yet (--wait-for-controller).
check "the shipped configuration enabled: the whitelist only, no authentication" \
    "$(sed "s/option enabled '0'/option enabled '1'/" "$shipped_config")" \
    "instance main
$procd_params
command: [/usr/sbin/quillond] [-i] [hci0] [-t] [10] [-w] [5] [--wait-for-controller] [-W]
$prepared
6lowpan_enable=0"
started "defaults: the whitelist only, no authentication" "enabled=1" \
    "-i hci0 -t 10 -w 5 --wait-for-controller -W"
started "interface, interval, window, whitelist" \
    "enabled=yes interface=hci1 scan_interval=300 scan_window=30 whitelist_only=1" \
    "-i hci1 -t 300 -w 30 --wait-for-controller -W"
started "leading zeros: the numbers quillond reads; every node linked" \
    "enabled=on interface=hci12 scan_interval=010 scan_window=0005 whitelist_only=false" \
    "-i hci12 -t 10 -w 5 --wait-for-controller"
started "the highest controller name the kernel gives" \
    "enabled=1 interface=hci9999 whitelist_only=0" \
    "-i hci9999 -t 10 -w 5 --wait-for-controller"
started "verbose: -v" "enabled=1 verbose=1" \
    "-i hci0 -t 10 -w 5 --wait-for-controller -W -v"
started "verbose off" "enabled=1 whitelist_only=0 verbose=off" \
    "-i hci0 -t 10 -w 5 --wait-for-controller"
started "wireless: -n N and a bare -a last, the key off the command line, the file in the data" \
    "enabled=1 authentication=wireless wireless_instance=1 whitelist_only=enabled verbose=1" \
    "-i hci0 -t 10 -w 5 --wait-for-controller -W -v -n 1 -a" 1 "param file: [/etc/config/wireless]"
wireless="config wifi-iface
	option ssid 'A network name of 23 b'
	option key '123456'"
started "wireless: an ssid longer than 16 bytes is used in part, and said" \
    "enabled=1 authentication=wireless whitelist_only=0" \
    "-i hci0 -t 10 -w 5 --wait-for-controller -n 0 -a" 1 "param file: [/etc/config/wireless]" \
    "call: logger -t quillond -p daemon.notice section main: the network name is the first 16 bytes of the ssid of wifi-iface 0"
wireless=$default_wireless
started "network name and passkey in one element" \
    "enabled=1 authentication=passkey network_name=My-Net passkey=012345 whitelist_only=0" \
    "-i hci0 -t 10 -w 5 --wait-for-controller --authentication=My-Net:012345" 1
check "a network name with blanks stays one element" \
    "$(section enabled=1 authentication=passkey network_name='a -t 5 b' passkey=123456 whitelist_only=0)" \
    "instance main
$procd_params
command: [/usr/sbin/quillond] [-i] [hci0] [-t] [10] [-w] [5] [--wait-for-controller] [--authentication=a -t 5 b:123456]
$prepared
6lowpan_enable=1"
started "sc_only: -S after -W, in authentication mode" \
    "enabled=1 whitelist_only=1 sc_only=1 authentication=passkey network_name=net passkey=123456" \
    "-i hci0 -t 10 -w 5 --wait-for-controller -W -S --authentication=net:123456" 1
started "sc_only without authentication: nothing to refuse" "enabled=1 sc_only=1" \
    "-i hci0 -t 10 -w 5 --wait-for-controller -W"
started "a network name of 16 bytes in 8 letters" \
    "enabled=1 authentication=passkey network_name=ÄÖÜäöüßé passkey=123456 whitelist_only=0" \
    "-i hci0 -t 10 -w 5 --wait-for-controller --authentication=ÄÖÜäöüßé:123456" 1

check "each section its own instance, named after it" \
    "$(section NAME=first enabled=1 interface=hci1; section NAME=off enabled=0; section NAME=second enabled=1 interface=hci2 scan_interval=20 whitelist_only=0)" \
    "instance first
$procd_params
command: [/usr/sbin/quillond] [-i] [hci1] [-t] [10] [-w] [5] [--wait-for-controller] [-W]
instance second
$procd_params
command: [/usr/sbin/quillond] [-i] [hci2] [-t] [20] [-w] [5] [--wait-for-controller]
$prepared
$prepared
6lowpan_enable=0"

not_boolean="is not a boolean (0 or 1)"
refused "enabled misspelt" enabled "'ture' $not_boolean" enabled=ture
refused "whitelist_only not a boolean" whitelist_only "'maybe' $not_boolean" whitelist_only=maybe
refused "sc_only not a boolean" sc_only "'2' $not_boolean" sc_only=2
refused "verbose not a boolean" verbose "'very' $not_boolean" verbose=very
for value in 31 0 00 -5 +5 0x10 1e1 ' 5' '5 ' 10s ''; do
    refused "window '$value'" scan_window "'$value' is not a number of seconds from 1 to 30" \
        scan_window="$value"
done
for value in 301 0 0x10 010x +5 -1 '' 1000000000000000000001; do
    refused "interval '$value'" scan_interval "'$value' is not a number of seconds from 1 to 300" \
        scan_interval="$value"
done
for value in wlan0 hci 'hci0;reboot' 'hci0 ' ' hci0' hci01 hcix hci-1 HCI0 hci10000 hci123456; do
    refused "interface '$value'" interface "'$value' is not a controller name hciN" interface="$value"
done
refused "unknown authentication" authentication "'wpa' is not none, wireless or passkey" authentication=wpa

name_rule="1 to 16 bytes, without ':' and not beginning with '-'"
refused "no network name" network_name "$name_rule" authentication=passkey passkey=123456
for value in -t5 -n1 --help - 'a:b' :ab 12345678901234567 ÄÖÜäöüßéa; do
    refused "network name '$value'" network_name "$name_rule" \
        authentication=passkey network_name="$value" passkey=123456
done
for value in 12345 1234567 12345a '' ' 123456' 12345678; do
    refused "passkey '$value'" passkey "not 6 digits" \
        authentication=passkey network_name=net passkey="$value"
done

for value in -1 0x1 a '' 1000; do
    refused "wireless_instance '$value'" wireless_instance "'$value' is not a number from 0 to 999" \
        authentication=wireless wireless_instance="$value"
done
refused "no wifi-iface of that number" wireless_instance \
    "/etc/config/wireless has no wifi-iface 2 with an ssid" authentication=wireless wireless_instance=2
refused "a WPA passphrase is no passkey" wireless_instance \
    "the key of wifi-iface 0 does not begin with 6 digits (the passkey)" authentication=wireless
wireless=none
refused "no wireless configuration at all" wireless_instance \
    "/etc/config/wireless has no wifi-iface 0 with an ssid" authentication=wireless
for key in 12345 12345a78 ' 123456'; do
    wireless="config wifi-iface 'w'
	option ssid 'net'
	option key '$key'"
    refused "wireless key '$key'" wireless_instance \
        "the key of wifi-iface 0 does not begin with 6 digits (the passkey)" authentication=wireless
done
wireless="config wifi-iface 'open'
	option ssid 'net'
	option encryption 'none'"
refused "an open wifi-iface has no key" wireless_instance "wifi-iface 0 has no key" authentication=wireless
wireless="config wifi-iface 'w'
	option ssid ''
	option key '123456'"
refused "an empty ssid" wireless_instance "the ssid of wifi-iface 0 is empty" authentication=wireless
wireless=$default_wireless


check "reload on a change of /etc/config/quillond or /etc/config/wireless" "$(section enabled=1)" \
    "reload trigger: [quillond] [wireless]
validation: validate_quillond_section
6lowpan_enable=0" triggers

echo "init_test: $passed passed, $failed failed (${shells[*]})"
[ "$failed" = 0 ]
