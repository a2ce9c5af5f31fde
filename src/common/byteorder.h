// SPDX-License-Identifier: GPL-2.0-or-later
// Little-endian wire fields (the management channel, HCI, L2CAP and SMP all send the least
// significant byte first), read and written byte by byte: right on a big-endian CPU too, and at
// any alignment.
#pragma once

#include <cstdint>

constexpr uint16_t get_le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

constexpr uint32_t get_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

constexpr void put_le16(uint8_t *p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

constexpr void put_le32(uint8_t *p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}
