# SPDX-License-Identifier: GPL-2.0-or-later
# Helpers for the authentication scenarios (sourced after lib.sh and daemon-helpers.bash).

# The guest's btmon decodes as it goes and, under a burst of packets, falls behind and loses
# some (seen on 6.12 with BR/EDR/LE controllers: a whole pairing missing from btmon.log). A
# second one that only writes the packets down (btsnoop) keeps up; capture_log decodes what it
# has so far into $OUT/capture.log.
capture_start() {
    btmon -w /tmp/capture.snoop >/dev/null 2>&1 {_nap_fd}<&- &
    CAPTURE_PID=$!
    wait_until 30 "btmon's capture file" test -s /tmp/capture.snoop
}

capture_log() {
    btmon -r /tmp/capture.snoop >"$OUT/capture.log" 2>/dev/null || true
}

# K: the pairing feature exchanges that controller hciK took part in so far, one line per PDU as
# btmon decodes it: "TX Pairing Request: <AuthReq text>" for what it sent, "RX Pairing Response:
# ..." for what it received, in order (from the capture).
smp_features() {
    capture_log
    awk -v k="[hci$1]" '
        /^[<>] ACL Data/ { dir = ($1 == "<") ? "TX" : "RX"; mine = index($0, k) > 0; next }
        /^[@<>]/ { mine = 0; next }
        mine && /SMP: Pairing (Request|Response)/ { pdu = ($3 == "Request") ? "Pairing Request" : "Pairing Response"; next }
        mine && pdu != "" && /Authentication requirement:/ {
            sub(/^ *Authentication requirement: */, ""); print dir " " pdu ": " $0; pdu = "" }
    ' "$OUT/capture.log"
}

# K N: whether smp_features K has at least N lines (a condition for wait_until).
smp_features_at_least() { (( $(smp_features "$1" | wc -l) >= $2 )); }

# K: the SMP PDUs that controller hciK sent so far, one code name per line (Pairing Request,
# Pairing Confirm, Pairing Random, Pairing Public Key, ...), in order (from the capture).
smp_sent() {
    capture_log
    awk -v k="[hci$1]" '
        /^< ACL Data/ { mine = index($0, k) > 0; next }
        /^[@<>]/ { mine = 0; next }
        mine && /SMP: / { sub(/^ *SMP: /, ""); sub(/ \(0x.*/, ""); print; mine = 0 }
    ' "$OUT/capture.log"
}

# Wait until the capture holds everything up to this moment: the mark that btmon_sync puts
# among the packets (the capture, like btmon, can be seconds behind on a loaded host).
capture_sync() {
    btmon_sync
    local mark="@ MGMT Open: sync-$$-$_SYNCS "
    _capture_has_mark() { capture_log; grep -qF -- "$mark" "$OUT/capture.log"; }
    wait_until 60 "the capture up to this moment" _capture_has_mark
}
