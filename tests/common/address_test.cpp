// SPDX-License-Identifier: GPL-2.0-or-later
// Device address text: formatting as libbluetooth does it, parsing what users type, comparing.
#include "common/address.h"

#include <bluetooth/bluetooth.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace
{

using bytes = std::array<uint8_t, address_bytes>;

TEST(address_text, formats_like_ba2str_and_parses_back)
{
    const bytes addresses[] = {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                               {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                               {0x01, 0x00, 0x01, 0x01, 0xAA, 0x00},
                               {0x0F, 0xF0, 0x5A, 0xA5, 0x12, 0xC3}};
    for (const bytes &a : addresses) {
        bdaddr_t ba;
        std::memcpy(&ba, a.data(), a.size());
        char expected[18];
        ba2str(&ba, expected);
        const address_text text = format_address(a);
        EXPECT_STREQ(text.c_str(), expected);
        EXPECT_EQ(text.view().size(), address_text_length);

        bytes back{};
        ASSERT_TRUE(parse_address(text.view(), back)) << expected;
        EXPECT_EQ(back, a) << expected;
    }
}

TEST(address_text, parses_either_case_least_significant_byte_first)
{
    bytes out{};
    ASSERT_TRUE(parse_address("c0:11:22:Aa:bB:0f", out));
    EXPECT_EQ(out, (bytes{0x0F, 0xBB, 0xAA, 0x22, 0x11, 0xC0}));
}

TEST(address_text, refuses_malformed_text_and_leaves_the_bytes)
{
    const char *const malformed[] = {
        "",
        "00:11:22:33:44:5",   // 16 characters
        "00:11:22:33:44:555", // 18
        "00:11:22:33:44:5G",  // not hexadecimal
        "00-11-22-33-44-55",  // other separators
        "0:011:22:33:44:55",  // separator misplaced
        "00:11:22:33:44:5\"", // a quote would break a whitelist record
        "00:11:22:33:44:5\n", // and so would a newline
        " 00:11:22:33:44:55", // leading blank
    };
    for (const char *text : malformed) {
        EXPECT_FALSE(is_address_text(text)) << '"' << text << '"';
        bytes out{1, 2, 3, 4, 5, 6};
        EXPECT_FALSE(parse_address(text, out)) << '"' << text << '"';
        EXPECT_EQ(out, (bytes{1, 2, 3, 4, 5, 6}));
    }
    EXPECT_TRUE(is_address_text("aA:bB:cC:dD:eE:fF"));
}

TEST(address_text, same_address_ignores_case_over_17_characters)
{
    EXPECT_TRUE(same_address("00:AA:01:01:00:01", "00:aa:01:01:00:01"));
    EXPECT_TRUE(same_address("00:AA:01:01:00:01\"\n", "00:aa:01:01:00:01")); // rest ignored
    EXPECT_FALSE(same_address("00:AA:01:01:00:02", "00:AA:01:01:00:01"));
    EXPECT_FALSE(same_address("00:AA:01:01:00:0", "00:AA:01:01:00:0")); // too short to be one
}

// One kind of address, four numberings: the advertising report's, the management channel's, and
// the 6LoWPAN control file's two (connect and its listing, disconnect).
TEST(address_type, each_interface_numbers_it_its_own_way)
{
    struct row {
        address_type type;
        uint8_t mgmt;
        unsigned connect;
        unsigned disconnect;
    };
    const row rows[] = {
        {address_type::le_public, 0x01, 1, 0},
        {address_type::le_random, 0x02, 2, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(static_cast<int>(r.type));
        EXPECT_EQ(mgmt_address_type(r.type), r.mgmt);
        EXPECT_EQ(lowpan_connect_type(r.type), r.connect);
        EXPECT_EQ(lowpan_disconnect_type(r.type), r.disconnect);
        EXPECT_EQ(address_type_from_listing(r.connect), r.type);
    }
    EXPECT_EQ(address_type_from_listing(0), std::nullopt);
    EXPECT_EQ(address_type_from_listing(3), std::nullopt);

    // Device Found names the two LE kinds as every other management message does; 0 is BR/EDR,
    // which no 6LoWPAN request can name.
    for (unsigned code = 0; code < 256; ++code) {
        SCOPED_TRACE(code);
        const std::optional<address_type> expected =
            code == 1   ? std::optional(address_type::le_public)
            : code == 2 ? std::optional(address_type::le_random)
                        : std::nullopt;
        EXPECT_EQ(address_type_from_mgmt(static_cast<uint8_t>(code)), expected);
        if (expected) {
            EXPECT_EQ(mgmt_address_type(*expected), code);
        }
    }
}

} // namespace
