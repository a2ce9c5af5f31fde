// SPDX-License-Identifier: GPL-2.0-or-later
// Little-endian wire fields: the least significant byte first, whatever the CPU's own order
// (the cross builds run this on s390x too), at any alignment.
#include "common/byteorder.h"

#include <gtest/gtest.h>

#include <array>

namespace
{

TEST(byteorder, reads_and_writes_the_least_significant_byte_first)
{
    // One byte of slack in front, so that the fields stand at odd addresses.
    const std::array<uint8_t, 5> wire = {0xEE, 0x34, 0x12, 0xCD, 0xAB};
    EXPECT_EQ(get_le16(&wire[1]), 0x1234);
    EXPECT_EQ(get_le16(&wire[3]), 0xABCD);
    EXPECT_EQ(get_le32(&wire[1]), 0xABCD1234u);

    std::array<uint8_t, 5> out{};
    put_le16(&out[1], 0x1234);
    EXPECT_EQ(out, (std::array<uint8_t, 5>{0x00, 0x34, 0x12, 0x00, 0x00}));
    put_le32(&out[1], 0xFF00A55Au);
    EXPECT_EQ(out, (std::array<uint8_t, 5>{0x00, 0x5A, 0xA5, 0x00, 0xFF}));

    // Every bit lands where it belongs, the top ones too.
    for (const uint32_t value : {0u, 1u, 0x80u, 0x8000u, 0x800000u, 0x80000000u, 0xFFFFFFFFu}) {
        std::array<uint8_t, 4> field{};
        put_le32(field.data(), value);
        EXPECT_EQ(get_le32(field.data()), value);
        put_le16(field.data(), static_cast<uint16_t>(value));
        EXPECT_EQ(get_le16(field.data()), static_cast<uint16_t>(value));
    }
}

} // namespace
