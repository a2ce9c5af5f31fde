# SPDX-License-Identifier: GPL-2.0-or-later
# -S against a peripheral that lies: the hostile tool (node/hostile.cpp) is its controller's host
# itself, advertises the network name and answers the router's Pairing Request with PDUs that
# no kernel sends (fragments the router's kernel reassembles otherwise than they read, a second
# response, a Pairing Request of its own, short and overlong responses). Whatever it sends, the
# router's kernel pairs legacy or refuses the PDU itself, except after a response with the SC bit
# first; the daemon must never give the passkey to a legacy pairing: the router never sends a
# Pairing Confirm to it, and the daemon says it refused. A Secure Connections node still pairs
# and links under -S in the same run, so that refusing everything does not pass.
# timeout: 240
. "$TESTBED_LIB"
. "$TESTBED/scenarios/daemon-helpers.bash"
. "$TESTBED/scenarios/auth-helpers.bash"
HOSTILE=$BUILD/tests/system/node/quillon-hostile

start_controllers 3
# Router last: the kernel's 6LoWPAN connect goes through the newest usable controller.
power_on 2
router=$(controller_addr 2)
lowpan_enable 1
capture_start

step "-S: a Secure Connections node pairs and links"
# It leaves once linked: btvirt carries one LE link per central at a time.
start_node 1 --name testnet --passkey 123456 --sc --leave-after-link
sc_node=${NODE_ADDR[1]}
daemon_start sc-node.log -i hci2 -t 1 -w 1 -S -a testnet:123456
expect_line "$OUT/sc-node.log" "^Device $sc_node connect ok!$" 30
expect_line "$(node_log 1)" "^paired $router key-type=3$" 0
expect_line "$(node_log 1)" '^left' 10
kill -TERM "$DAEMON"
daemon_wait 10
# The Secure Connections passkey rounds send Pairing Confirms too: the hostile phases count
# the router's PDUs from here on.
capture_sync
sent_before=$(smp_sent 2 | wc -l)

step "the hostile peripheral on hci0"
hostile_log=$OUT/hostile.log
echo legacy >"$OUT/sequence"
: >"$hostile_log"
"$HOSTILE" --index 0 --name testnet --sequence-file "$OUT/sequence" --passkey 123456 \
    >>"$hostile_log" 2>&1 {_nap_fd}<&- &
HOSTILE_PID=$!
expect_line "$hostile_log" '^(ready|error)' 20
[[ $MATCHED == ready* ]] || fail "the hostile tool did not start"
hostile=${MATCHED#ready }
hostile=${hostile^^}

# What the router's kernel does with each answer, from its source: it acts on the first
# complete Pairing Response and drops later ones; a start fragment drops a frame it holds
# unfinished ("Unexpected start frame"); a Pairing Request from the peer while it pairs as
# initiator is dropped; a response too short for its parameters it refuses itself (Invalid
# Parameters, 0x0a). So it pairs legacy in all but two: Secure Connections after sc-then-legacy
# (it sends its public key; the tool has no key pair and gives up), and a refusal for short.
declare -A outcome=(
    [fragments]=legacy [legacy-then-sc]=legacy [sc-then-legacy]=secure
    [peer-request]=legacy [short]=invalid [overlong]=legacy
)
problems=()
for seq in fragments legacy-then-sc sc-then-legacy peer-request short overlong; do
    step "sequence $seq"
    echo "$seq" >"$OUT/sequence"
    gone=$(grep -c '^disconnected' "$hostile_log" || true)
    start_line=$(($(wc -l <"$hostile_log") + 1))
    daemon_start "$seq.log" -i hci2 -t 1 -w 1 -S -a testnet:123456
    _await_nth_line "$hostile_log" "^sent $seq$" 1 30
    # A link that a stopped daemon's connect left is dropped by the tool (idle-link-dropped):
    # its end, before this phase's answer, is not this pairing's.
    gone=$((gone + $(tail -n +"$start_line" "$hostile_log" | sed -n "1,/^sent $seq\$/p" |
        grep -c '^disconnected' || true)))
    # The pairing is over when the router has dropped the link.
    _await_nth_line "$hostile_log" '^disconnected' $((gone + 1)) 40
    kill -TERM "$DAEMON"
    daemon_wait 10
    lines=$(tail -n +"$start_line" "$hostile_log")
    echo "the hostile tool:"$'\n'"$lines"
    echo "the daemon:"; cat "$OUT/$seq.log"
    if grep -q '^pairing-confirm' <<<"$lines"; then
        problems+=("$seq: the router sent a Pairing Confirm ($(grep '^passkey-' <<<"$lines" || echo 'passkey not checked'))")
    fi
    if grep -q "connect ok!\|paired without" "$OUT/$seq.log"; then
        problems+=("$seq: the daemon linked the hostile peripheral")
    fi
    case ${outcome[$seq]} in
        legacy)
            # Refused at the passkey request: the kernel ends the pairing with Passkey Entry
            # Failed (0x01).
            grep -q "^Device $hostile offers only legacy pairing: refused$" "$OUT/$seq.log" ||
                problems+=("$seq: the daemon did not refuse the legacy pairing")
            grep -q '^pairing-failed reason=0x01$' <<<"$lines" ||
                problems+=("$seq: no Passkey Entry Failed from the router")
            ;;
        secure)
            grep -q '^public-key$' <<<"$lines" ||
                problems+=("$seq: the router did not choose Secure Connections on the first response")
            ;;
        invalid)
            grep -q '^pairing-failed reason=0x0a$' <<<"$lines" ||
                problems+=("$seq: the router did not refuse the short response itself")
            ;;
    esac
    # Idle again before the next phase: a pairing that a stopped daemon left would hold the link.
    _await_nth_line "$hostile_log" '^advertising' $((gone + 1)) 10
done

# The attack reached the router's kernel as sent: btvirt carries the user channel's fragments
# with their boundary flags and lengths, and the kernel dropped the held one.
capture_sync
grep -q '> ACL Data RX: Handle [0-9]* flags 0x01 dlen 5 .*\[hci2\]' "$OUT/capture.log" ||
    problems+=("fragments: the continuation did not reach the router as sent")
dmesg | grep -q 'Unexpected start frame' ||
    problems+=("fragments: the router's kernel did not drop the held fragment")

sent=$(smp_sent 2 | tail -n +$((sent_before + 1)))
echo "the router sent the hostile peripheral:"$'\n'"$sent"
if grep -q '^Pairing Confirm$' <<<"$sent"; then
    problems+=("the capture shows a Pairing Confirm from the router")
fi
kill -TERM "$HOSTILE_PID"
expect_line "$hostile_log" '^exit' 5 >/dev/null
if ((${#problems[@]})); then
    fail "the hostile peripheral got through:"$'\n'"$(printf '  %s\n' "${problems[@]}")"
fi
echo "PASS"
