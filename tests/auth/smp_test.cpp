// SPDX-License-Identifier: GPL-2.0-or-later
// The judge of the pairing method: sequences of packets, each with its direction, as a raw HCI
// socket on the router's controller reads them, and what the judge makes of them. A peer may
// send anything; only the router kernel's own Pairing Public Key after its own Pairing Request
// makes a connection secure.
#include "auth/smp.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "smp_packet.h"

namespace
{

// One thing the judge is told: a packet read, or a report that the socket was read to its end.
struct step {
    enum { packet, report } kind = packet;
    air_direction direction = air_direction::incoming;
    std::vector<uint8_t> bytes;
    std::optional<uint32_t> losses; // with a report
};

step in(std::vector<uint8_t> bytes)
{
    return {step::packet, air_direction::incoming, std::move(bytes), std::nullopt};
}

step out(std::vector<uint8_t> bytes)
{
    return {step::packet, air_direction::outgoing, std::move(bytes), std::nullopt};
}

step report(std::optional<uint32_t> losses)
{
    return {step::report, air_direction::incoming, {}, losses};
}

constexpr uint16_t node = 42, other = 43;

// The PDUs whole in one start fragment on the node's connection, unless a handle is named.
std::vector<uint8_t> request(uint8_t auth = 0x0C, uint16_t handle = node)
{
    return smp_packet(handle, features_pdu(0x01, auth));
}

std::vector<uint8_t> response(uint8_t auth, uint16_t handle = node)
{
    return smp_packet(handle, features_pdu(0x02, auth));
}

std::vector<uint8_t> public_key(uint16_t handle = node)
{
    return smp_packet(handle, public_key_pdu());
}

std::vector<uint8_t> code_only(uint8_t code, uint16_t handle = node)
{
    return smp_packet(handle, {code, 0x08});
}

// The public key as a controller with 27-byte buffers carries it: 27, 27 and 15 bytes.
std::vector<std::vector<uint8_t>> public_key_in_fragments()
{
    const std::vector<uint8_t> frame = l2cap_frame(public_key_pdu());
    return {acl_packet(node, start_fragment, {frame.begin(), frame.begin() + 27}),
            acl_packet(node, continuation, {frame.begin() + 27, frame.begin() + 54}),
            acl_packet(node, continuation, {frame.begin() + 54, frame.end()})};
}

// The attack that fooled a watch of the peer's PDUs: (a) a start fragment that reads as a whole
// Secure Connections response but announces one byte more, which the kernel holds as unfinished;
// (b) the real legacy response, its start fragment too short to read whole, which makes the kernel
// drop the held one; (c) the rest of it.
std::vector<step> three_fragments()
{
    const std::vector<uint8_t> held = l2cap_frame(features_pdu(0x02, auth_sc), 0x0006, 8);
    const std::vector<uint8_t> legacy = l2cap_frame(features_pdu(0x02, auth_legacy));
    return {in(acl_packet(node, start_fragment, held)),
            in(acl_packet(node, start_fragment, {legacy.begin(), legacy.begin() + 6})),
            in(acl_packet(node, continuation, {legacy.begin() + 6, legacy.end()}))};
}

struct sequence {
    const char *what;
    std::vector<step> steps;
    std::vector<std::pair<uint16_t, bool>> verdicts; // connection, secure
};

template <typename T> std::vector<T> operator+(std::vector<T> a, const std::vector<T> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<step> outgoing(const std::vector<std::vector<uint8_t>> &packets)
{
    std::vector<step> steps;
    for (const auto &p : packets)
        steps.push_back(out(p));
    return steps;
}

const sequence sequences[] = {
    {"nothing_seen", {}, {{node, false}}},
    {"honest_secure_connections",
     {out(request()), in(response(auth_sc)), out(public_key()), in(public_key())},
     {{node, true}, {other, false}}},
    {"honest_secure_connections_in_small_fragments",
     std::vector<step>{out(request()), in(response(auth_sc))} + outgoing(public_key_in_fragments()),
     {{node, true}}},
    // Packet boundary flag 0 (non-flushable) and 3 begin frames too.
    {"start_fragments_of_every_kind",
     {out(acl_packet(node, 0, l2cap_frame(features_pdu(0x01, 0x0C)))),
      out(acl_packet(node, 3, l2cap_frame(public_key_pdu())))},
     {{node, true}}},
    {"honest_legacy", {out(request()), in(response(auth_legacy))}, {{node, false}}},
    {"three_fragment_attack", std::vector<step>{out(request())} + three_fragments(), {{node, false}}},
    // The kernel acts on the first response and drops the second, whatever the second says.
    {"legacy_then_secure_response",
     {out(request()), in(response(auth_legacy)), in(response(auth_sc))},
     {{node, false}}},
    {"secure_then_legacy_response",
     {out(request()), in(response(auth_sc)), in(response(auth_legacy)), out(public_key())},
     {{node, true}}},
    // The peer's own PDUs make nothing secure, however they are ordered.
    {"peer_public_key", {out(request()), in(response(auth_sc)), in(public_key())}, {{node, false}}},
    {"peer_sends_everything",
     {in(request(auth_sc)), in(response(auth_sc)), in(public_key()), in(public_key())},
     {{node, false}}},
    {"peer_request_before_legacy_response",
     {out(request()), in(request(auth_sc)), in(response(auth_legacy))},
     {{node, false}}},
    // Asked by the peer, the kernel pairs as responder, where it falls back to legacy itself.
    {"kernel_as_responder",
     {in(request(auth_sc)), out(response(auth_sc)), in(public_key()), out(public_key())},
     {{node, false}}},
    {"peer_request_after_the_public_key",
     {out(request()), in(response(auth_sc)), out(public_key()), in(request(auth_sc))},
     {{node, false}}},
    {"peer_security_request_after_the_public_key",
     {out(request()), out(public_key()), in(code_only(0x0B))},
     {{node, false}}},
    {"peer_failure_after_the_public_key",
     {out(request()), out(public_key()), in(code_only(0x05))},
     {{node, false}}},
    {"kernel_failure_after_the_public_key",
     {out(request()), out(public_key()), out(code_only(0x05))},
     {{node, false}}},
    {"kernel_answers_as_responder_after_the_public_key",
     {out(request()), out(public_key()), out(response(auth_sc))},
     {{node, false}}},
    {"kernel_security_request_after_the_public_key",
     {out(request()), out(public_key()), out(code_only(0x0B))},
     {{node, false}}},
    // A start fragment too short to show its channel and code may begin any PDU.
    {"short_start_fragment_after_the_public_key",
     {out(request()), out(public_key()), in(acl_packet(node, start_fragment, {0x07, 0x00, 0x06}))},
     {{node, false}}},
    {"empty_start_fragment_after_the_public_key",
     {out(request()), out(public_key()), in(acl_packet(node, start_fragment, {}))},
     {{node, false}}},
    {"short_response", {out(request()), in(smp_packet(node, {0x02, 0x02, 0x00, 0x0D}))}, {{node, false}}},
    {"overlong_legacy_response",
     {out(request()), in(smp_packet(node, {0x02, 0x02, 0x00, auth_legacy, 16, 5, 5, 0x08, 0x08}))},
     {{node, false}}},
    // The kernel's PDUs have fixed lengths; anything else is not read as one.
    {"overlong_public_key",
     {out(request()), out(acl_packet(node, start_fragment, l2cap_frame(public_key_pdu(), 6, 66)))},
     {{node, false}}},
    {"short_public_key_frame",
     {out(request()), out(acl_packet(node, start_fragment, l2cap_frame(public_key_pdu(), 6, 64)))},
     {{node, false}}},
    {"public_key_fragment_longer_than_its_frame",
     {out(request()),
      out(acl_packet(node, start_fragment,
                     l2cap_frame(public_key_pdu(), 6, 65) + std::vector<uint8_t>{0}))},
     {{node, false}}},
    {"short_request_frame",
     {out(acl_packet(node, start_fragment, l2cap_frame(features_pdu(0x01, 0x0C), 6, 6))),
      out(public_key())},
     {{node, false}}},
    {"overlong_request_frame",
     {out(acl_packet(node, start_fragment,
                     l2cap_frame(features_pdu(0x01, 0x0C) + std::vector<uint8_t>{0}))),
      out(public_key())},
     {{node, false}}},
    // A continuation carries no code: its bytes begin no PDU, whatever they look like.
    {"continuation_that_looks_like_a_public_key",
     {out(request()), in(response(auth_sc)),
      out(acl_packet(node, continuation, l2cap_frame(public_key_pdu())))},
     {{node, false}}},
    {"continuation_that_looks_like_a_failure",
     {out(request()), out(public_key()), in(acl_packet(node, continuation, l2cap_frame({0x05, 0x08})))},
     {{node, true}}},
    {"public_key_on_another_channel",
     {out(request()), out(acl_packet(node, start_fragment, l2cap_frame(public_key_pdu(), 0x0040)))},
     {{node, false}}},
    {"failure_on_another_channel",
     {out(request()), out(public_key()), in(acl_packet(node, start_fragment, l2cap_frame({0x05, 8}, 0x0004)))},
     {{node, true}}},
    {"public_key_in_an_event",
     {out(request()), [] {
          std::vector<uint8_t> event = public_key();
          event[0] = 0x04;
          return out(event);
      }()},
     {{node, false}}},
    {"packet_shorter_than_its_header", {out(request()), out({0x02, 42, 0x20, 0})}, {{node, false}}},
    {"public_key_before_the_request", {out(public_key()), out(request())}, {{node, false}}},
    // A new request starts the judgement afresh.
    {"new_request_after_a_secure_pairing",
     {out(request()), in(response(auth_sc)), out(public_key()), out(request()), in(response(auth_legacy))},
     {{node, false}}},
    {"secure_again_after_a_failure",
     {out(request()), out(public_key()), in(code_only(0x05)), out(request()), out(public_key())},
     {{node, true}}},
    // Each connection on its own; the handle is 12 bits, the flags above it.
    {"two_connections",
     {out(request(0x0C, other)), out(public_key(other)), out(request()), in(response(auth_legacy))},
     {{node, false}, {other, true}}},
    {"public_key_on_another_connection",
     {out(request()), out(public_key(other))},
     {{node, false}, {other, false}}},
    {"failure_on_another_connection",
     {out(request()), out(public_key()), in(code_only(0x05, other))},
     {{node, true}}},
    {"highest_handle",
     {out(request(0x0C, 0x0EFF)), out(acl_packet(0x0EFF, 0, l2cap_frame(public_key_pdu())))},
     {{0x0EFF, true}, {0x00FF, false}}},
    // Lost packets: the count changed, so the lost one may have ended the pairing.
    {"reports_without_losses",
     {report(0), out(request()), report(0), out(public_key()), report(0)},
     {{node, true}}},
    {"loss_after_the_public_key",
     {out(request()), out(public_key()), report(1)},
     {{node, false}}},
    {"loss_forgets_for_good",
     {out(request()), out(public_key()), report(1), report(1)},
     {{node, false}}},
    // Packets read after a loss was counted, before the socket was read to its end again, may
    // have been queued before the lost one.
    {"packets_after_a_loss_until_read_to_the_end",
     {report(1), out(request()), out(public_key()), report(1)},
     {{node, false}}},
    {"secure_once_read_to_the_end_after_a_loss",
     {report(1), report(1), out(request()), out(public_key()), report(1)},
     {{node, true}}},
    {"loss_after_the_last_report",
     {report(0), out(request()), out(public_key())},
     {{node, true}}},
    {"unknown_loss_count",
     {out(request()), out(public_key()), report(std::nullopt)},
     {{node, false}}},
    {"still_blind_after_an_unknown_count",
     {report(std::nullopt), out(request()), out(public_key())},
     {{node, false}}},
};

class JudgeTest : public ::testing::TestWithParam<sequence>
{
};

TEST_P(JudgeTest, TrustsOnlyTheKernelsOwnPublicKeyAfterItsRequest)
{
    smp_judge judge;
    for (const step &s : GetParam().steps)
        if (s.kind == step::report)
            smp_judge_caught_up(judge, s.losses);
        else
            smp_judge_packet(judge, s.direction, s.bytes);
    for (const auto &[handle, secure] : GetParam().verdicts)
        EXPECT_EQ(smp_judge_secure(judge, handle), secure) << "connection " << handle;
}

INSTANTIATE_TEST_SUITE_P(Sequences, JudgeTest, ::testing::ValuesIn(sequences),
                         [](const ::testing::TestParamInfo<sequence> &s) {
                             return std::string(s.param.what);
                         });

TEST(JudgeTest, SaysWhetherItSeesEverything)
{
    smp_judge judge;
    EXPECT_TRUE(smp_judge_caught_up(judge, 0));
    EXPECT_FALSE(smp_judge_caught_up(judge, 2));
    EXPECT_TRUE(smp_judge_caught_up(judge, 2));
    EXPECT_FALSE(smp_judge_caught_up(judge, std::nullopt));
    EXPECT_FALSE(smp_judge_caught_up(judge, std::nullopt));
    EXPECT_TRUE(smp_judge_caught_up(judge, 2)) << "no loss since the count was known";
}

TEST(JudgeTest, TheOldestConnectionGivesWay)
{
    smp_judge judge;
    for (uint16_t handle = 1; handle <= smp_judge_connections + 1; ++handle) {
        smp_judge_packet(judge, air_direction::outgoing, request(0x0C, handle));
        smp_judge_packet(judge, air_direction::outgoing, public_key(handle));
    }
    EXPECT_FALSE(smp_judge_secure(judge, 1));
    for (uint16_t handle = 2; handle <= smp_judge_connections + 1; ++handle)
        EXPECT_TRUE(smp_judge_secure(judge, handle)) << handle;

    // A new request moves its connection to the end, so another one gives way next.
    smp_judge_packet(judge, air_direction::outgoing, request(0x0C, 2));
    smp_judge_packet(judge, air_direction::outgoing, request(0x0C, 20));
    EXPECT_FALSE(smp_judge_secure(judge, 2)) << "a new request starts afresh";
    smp_judge_packet(judge, air_direction::outgoing, public_key(2));
    EXPECT_TRUE(smp_judge_secure(judge, 2));
    EXPECT_FALSE(smp_judge_secure(judge, 3));
}

} // namespace
