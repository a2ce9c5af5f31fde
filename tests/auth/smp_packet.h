// SPDX-License-Identifier: GPL-2.0-or-later
// Security manager PDUs inside ACL packets as a raw HCI socket reads them (packet type byte
// first), for the tests of the judge and of the pairing that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

inline constexpr uint8_t auth_sc = 0x0D, auth_legacy = 0x05; // Bonding, MITM (and SC)
inline constexpr uint16_t start_fragment = 2, continuation = 1;

// An ACL packet on `handle` with packet boundary flag `boundary`, carrying `data`; its header's
// length is that of the data.
inline std::vector<uint8_t> acl_packet(uint16_t handle, uint16_t boundary,
                                       const std::vector<uint8_t> &data)
{
    const auto field = static_cast<uint16_t>(handle | boundary << 12);
    std::vector<uint8_t> packet{0x02, static_cast<uint8_t>(field), static_cast<uint8_t>(field >> 8),
                                static_cast<uint8_t>(data.size()),
                                static_cast<uint8_t>(data.size() >> 8)};
    packet.insert(packet.end(), data.begin(), data.end());
    return packet;
}

// An L2CAP frame with `pdu` on `channel`; its length field says `length`, by default the PDU's.
inline std::vector<uint8_t> l2cap_frame(const std::vector<uint8_t> &pdu, uint16_t channel = 0x0006,
                                        std::optional<uint16_t> length = std::nullopt)
{
    const uint16_t says = length.value_or(static_cast<uint16_t>(pdu.size()));
    std::vector<uint8_t> frame{static_cast<uint8_t>(says), static_cast<uint8_t>(says >> 8),
                               static_cast<uint8_t>(channel), static_cast<uint8_t>(channel >> 8)};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
}

// A Pairing Request (1) or Response (2): KeyboardOnly, no OOB data, `auth`, 16-byte keys.
inline std::vector<uint8_t> features_pdu(uint8_t code, uint8_t auth)
{
    return {code, 0x02, 0x00, auth, 16, 0x05, 0x05};
}

// A Pairing Public Key: the code and 64 bytes of key.
inline std::vector<uint8_t> public_key_pdu()
{
    std::vector<uint8_t> pdu(65);
    pdu[0] = 0x0C;
    for (std::size_t i = 1; i < pdu.size(); ++i)
        pdu[i] = static_cast<uint8_t>(i * 7);
    return pdu;
}

// The whole PDU in one start fragment on `handle`.
inline std::vector<uint8_t> smp_packet(uint16_t handle, const std::vector<uint8_t> &pdu)
{
    return acl_packet(handle, start_fragment, l2cap_frame(pdu));
}
