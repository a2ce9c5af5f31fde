// SPDX-License-Identifier: GPL-2.0-or-later
// The pairing feature PDUs as a raw HCI socket reads them, for the tests of the watch and of
// the pairing that uses it.
#pragma once

#include <cstdint>
#include <vector>

// An ACL packet with a Pairing Request (1) or Response (2) carrying `auth`; `boundary` is the
// packet boundary flag (2 starts a frame, 1 continues one), `channel` the L2CAP channel.
inline std::vector<uint8_t> smp_packet(uint16_t handle, uint8_t code, uint8_t auth,
                                       uint16_t boundary = 2, uint16_t channel = 0x0006)
{
    const auto field = static_cast<uint16_t>(handle | boundary << 12);
    return {0x02,
            static_cast<uint8_t>(field),
            static_cast<uint8_t>(field >> 8),
            11,
            0,
            7,
            0,
            static_cast<uint8_t>(channel),
            static_cast<uint8_t>(channel >> 8),
            code,
            0x02,
            0x00,
            auth,
            16,
            0x05,
            0x05};
}
