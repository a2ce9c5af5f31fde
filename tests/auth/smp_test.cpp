// SPDX-License-Identifier: GPL-2.0-or-later
// The pairing feature PDUs as a raw HCI socket reads them, and what the latest exchange of each
// connection says about Secure Connections.
#include "auth/smp.h"

#include <gtest/gtest.h>

#include <vector>

#include "smp_packet.h"

namespace
{

// The packet joins handle and boundary flag in one field, 0x0042 and 2 giving 0x2042, so the
// parser has to strip the top four bits to report 0x0042. The handle 0x0EFF shows that the low
// twelve bits survive whole.
TEST(parse_smp_features, takes_only_feature_pdus_that_begin_a_frame)
{
    const auto request = parse_smp_features(smp_packet(0x0042, 1, 0x0D));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->handle, 0x0042);
    EXPECT_EQ(request->code, smp_pairing_request);
    EXPECT_EQ(request->auth, 0x0D);
    // Packet boundary flag 0 (a first non-flushable fragment) begins a frame too.
    const auto response = parse_smp_features(smp_packet(0x0EFF, 2, 0x05, 0));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->handle, 0x0EFF);
    EXPECT_EQ(response->code, smp_pairing_response);

    // 15 bytes arrive while the ACL length still says 11 and the L2CAP length 7.
    std::vector<uint8_t> short_packet = smp_packet(1, 1, 0x0D);
    short_packet.pop_back();
    std::vector<uint8_t> event = smp_packet(1, 1, 0x0D);
    event[0] = 0x04;
    std::vector<uint8_t> short_frame = smp_packet(1, 1, 0x0D);
    short_frame[5] = 6; // the L2CAP length leaves the PDU incomplete
    // Each packet departs from an accepted one in a single respect, so a failure points at the
    // check concerned. The empty vector requires the size to be tested before the first byte is
    // read.
    for (const auto &packet :
         {smp_packet(1, 1, 0x0D, 1), smp_packet(1, 1, 0x0D, 2, 0x0040), smp_packet(1, 3, 0x0D),
          smp_packet(1, 0x0B, 0x0D), short_packet, event, short_frame, std::vector<uint8_t>{}})
        EXPECT_FALSE(parse_smp_features(packet)) << testing::PrintToString(packet);
}

// Secure Connections is bit 0x08 of the auth byte: 0x0D and 0x09 have it, 0x05 does not. The two
// sides may differ in their other bits.
TEST(smp_watch, secure_only_when_both_sides_ask_in_the_latest_exchange)
{
    smp_watch watch;
    EXPECT_FALSE(smp_watch_secure_connections(watch, 42));
    smp_watch_note(watch, {42, smp_pairing_request, 0x0D});
    EXPECT_FALSE(smp_watch_secure_connections(watch, 42)) << "no response yet";
    smp_watch_note(watch, {42, smp_pairing_response, 0x09});
    EXPECT_TRUE(smp_watch_secure_connections(watch, 42));
    EXPECT_FALSE(smp_watch_secure_connections(watch, 43));
    // This request has to discard the stored response, or the earlier 0x09 would answer for an
    // exchange still under way.
    smp_watch_note(watch, {42, smp_pairing_request, 0x0D});
    EXPECT_FALSE(smp_watch_secure_connections(watch, 42)) << "a new exchange starts afresh";
    smp_watch_note(watch, {42, smp_pairing_response, 0x05});
    EXPECT_FALSE(smp_watch_secure_connections(watch, 42)) << "a legacy response";
}

TEST(smp_watch, the_oldest_connection_gives_way)
{
    smp_watch watch;
    // One connection more than the watch holds, each with a complete secure exchange, so the last
    // one must push out handle 1.
    for (uint16_t handle = 1; handle <= smp_watch_connections + 1; ++handle) {
        smp_watch_note(watch, {handle, smp_pairing_request, 0x0D});
        smp_watch_note(watch, {handle, smp_pairing_response, 0x0D});
    }
    EXPECT_FALSE(smp_watch_secure_connections(watch, 1));
    for (uint16_t handle = 2; handle <= smp_watch_connections + 1; ++handle)
        EXPECT_TRUE(smp_watch_secure_connections(watch, handle)) << handle;
}

} // namespace
