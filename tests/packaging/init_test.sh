#!/usr/bin/env bash
# The procd init script of the OpenWrt package, run for each kind of configuration with
# stand-ins for what exists only on a router (rc.common, procd's and uci's shell functions,
# logger, modprobe, mount, hciconfig): the checks of the options, the kernel preparation and the
# command line that procd gets. Needs root: /sys/kernel/debug is a scratch tmpfs in a private
# mount namespace, so 6lowpan_enable is a plain file here.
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

passed=0 failed=0
# check NAME CONFIG EXPECTED [ACTION]: EXPECTED is the recorded calls, then what the script
# told procd, then "6lowpan_enable=" and the file's content.
check() {
    local name=$1 config=$2 expected=$3 action=${4:-start} actual
    rm -rf /sys/kernel/debug/* "$QUILLON_TEST_CALLS"
    mkdir /sys/kernel/debug/bluetooth
    echo 0 >/sys/kernel/debug/bluetooth/6lowpan_enable
    touch "$QUILLON_TEST_CALLS"
    printf '%s\n' "$config" >"$QUILLON_TEST_CONFIG_DIR/quillond"
    actual=$(
        sh "$here/rc.common" "$init" "$action" 2>&1 || echo "status $?"
        cat "$QUILLON_TEST_CALLS"
        echo "6lowpan_enable=$(cat /sys/kernel/debug/bluetooth/6lowpan_enable)"
    )
    if [ "$actual" = "$expected" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $name"
        diff <(echo "$expected") <(echo "$actual") | sed 's/^/    /' || true
    fi
}

section() {
    printf "config quillond 'main'\n"
    for option in "$@"; do
        printf "\toption %s '%s'\n" "${option%%=*}" "${option#*=}"
    done
}

prepared="call: mount -t debugfs debugfs /sys/kernel/debug
call: modprobe bluetooth_6lowpan"
procd_params="param stdout: [1]
param stderr: [1]
param respawn:"

check "the shipped configuration starts nothing" "$(cat "$shipped_config")" \
    "6lowpan_enable=0"

check "defaults: no authentication, no whitelist" "$(section enabled=1)" \
    "instance
$procd_params
param term_timeout: [15]
command: [/usr/sbin/quillond] [-i] [hci0] [-t] [10] [-w] [5]
$prepared
call: hciconfig hci0 up
6lowpan_enable=0"

check "interface, interval, window, whitelist" \
    "$(section enabled=yes interface=hci1 scan_interval=300 scan_window=30 whitelist_only=1)" \
    "instance
$procd_params
param term_timeout: [15]
command: [/usr/sbin/quillond] [-i] [hci1] [-t] [300] [-w] [30] [-W]
$prepared
call: hciconfig hci1 up
6lowpan_enable=0"

check "wireless section: -n N and a bare -a last, passkey off the command line" \
    "$(section enabled=1 authentication=wireless wireless_instance=2 whitelist_only=1)" \
    "instance
$procd_params
param term_timeout: [15]
command: [/usr/sbin/quillond] [-i] [hci0] [-t] [10] [-w] [5] [-W] [-n] [2] [-a]
$prepared
call: hciconfig hci0 up
6lowpan_enable=1"

check "network name and passkey" \
    "$(section enabled=1 authentication=passkey network_name='My Net' passkey=012345)" \
    "instance
$procd_params
param term_timeout: [15]
command: [/usr/sbin/quillond] [-i] [hci0] [-t] [10] [-w] [5] [-a] [My Net:012345]
$prepared
call: hciconfig hci0 up
6lowpan_enable=1"

refused() {
    local name=$1 message=$2
    shift 2
    check "refused: $name" "$(section enabled=1 "$@")" \
        "status 1
call: logger -s -t quillond -p daemon.err $message
6lowpan_enable=0"
}
invalid="invalid options in /etc/config/quillond, section main"
refused "window 31" "$invalid" scan_window=31
refused "window 0" "$invalid" scan_window=0
refused "interval 301" "$invalid" scan_interval=301
refused "interval not a number" "$invalid" scan_interval=10s
refused "unknown authentication" "$invalid" authentication=wpa
refused "interface not hciN" "interface 'wlan0' is not hciN" interface=wlan0
refused "passkey of 5 digits" "passkey: 6 digits" authentication=passkey network_name=net passkey=12345
refused "passkey of 7 digits" "passkey: 6 digits" authentication=passkey network_name=net passkey=1234567
refused "passkey not digits" "passkey: 6 digits" authentication=passkey network_name=net passkey=12345a
refused "no network name" "network_name: 1 to 16 characters without ':'" authentication=passkey passkey=123456
refused "network name with ':'" "network_name: 1 to 16 characters without ':'" \
    authentication=passkey network_name=a:b passkey=123456
refused "network name of 17" "network_name: 1 to 16 characters without ':'" \
    authentication=passkey network_name=12345678901234567 passkey=123456

check "no such controller: nothing started" "$(section enabled=1 interface=hci9)" \
    "status 1
$prepared
call: hciconfig hci9 up
call: logger -s -t quillond -p daemon.err cannot bring the Bluetooth controller hci9 up
6lowpan_enable=0"

check "reload on a change of /etc/config/quillond" "$(section enabled=1)" \
    "reload trigger: [quillond]
validation: validate_quillond_section
6lowpan_enable=0" triggers

echo "init_test: $passed passed, $failed failed"
[ "$failed" = 0 ]
