// SPDX-License-Identifier: GPL-2.0-or-later
#include "auth/smp.h"

#include "common/byteorder.h"

namespace
{

// What one packet, as a raw HCI socket reads it (packet type byte first), means for the
// judgement of its connection.
enum class smp_sign : uint8_t {
    none,            // nothing: not ACL data, a continuation, another channel, another PDU
    request_sent,    // the kernel sent a Pairing Request: its pairing as initiator begins
    public_key_sent, // the kernel sent its Pairing Public Key (the start fragment of it)
    pairing_ended,   // anything that may end the pairing or start another one (see above)
};

struct smp_reading {
    uint16_t handle = 0; // the connection (12 bits); 0 with smp_sign::none
    smp_sign sign = smp_sign::none;
};

inline constexpr uint8_t hci_acl_packet = 0x02;
inline constexpr uint16_t le_smp_channel = 0x0006;
// Packet type 1, then the ACL header: handle and flags 2, data length 2; then the data, which in
// a start fragment begins with the L2CAP header (length 2, channel 2) and the PDU's code.
inline constexpr std::size_t acl_header = 5;
inline constexpr std::size_t l2cap_header = 4;
inline constexpr std::size_t readable_start = l2cap_header + 1;
// Packet boundary flag (bits 12-13 of the handle field): 1 continues an L2CAP frame; 0, 2 and 3
// begin one, as the kernel's reassembly takes them.
inline constexpr uint16_t continuing_fragment = 1;
// The PDUs as the kernel sends them: code and parameters.
inline constexpr uint16_t pairing_request_length = 7;
inline constexpr uint16_t public_key_length = 65;

smp_sign outgoing_sign(uint8_t code, uint16_t frame_length, std::size_t data_length)
{
    switch (code) {
    case smp_pairing_request:
        // Always whole in one fragment: 11 bytes fit every LE controller's buffer.
        return frame_length == pairing_request_length &&
                       data_length == l2cap_header + pairing_request_length
                   ? smp_sign::request_sent
                   : smp_sign::pairing_ended;
    case smp_pairing_public_key:
        // A controller with 27-byte buffers gets it in three fragments.
        return frame_length == public_key_length && data_length <= l2cap_header + public_key_length
                   ? smp_sign::public_key_sent
                   : smp_sign::pairing_ended;
    case smp_pairing_response:
    case smp_pairing_failed:
    case smp_security_request:
        return smp_sign::pairing_ended;
    default:
        return smp_sign::none;
    }
}

smp_sign incoming_sign(uint8_t code)
{
    switch (code) {
    case smp_pairing_request:
    case smp_pairing_failed:
    case smp_security_request:
        return smp_sign::pairing_ended;
    default:
        return smp_sign::none;
    }
}

void forget(smp_judge &judge, std::size_t i)
{
    for (; i + 1 < judge.used; ++i)
        judge.connections[i] = judge.connections[i + 1];
    --judge.used;
}

smp_judge::connection *find(smp_judge &judge, uint16_t handle)
{
    for (std::size_t i = 0; i < judge.used; ++i)
        if (judge.connections[i].handle == handle)
            return &judge.connections[i];
    return nullptr;
}

smp_reading read_smp_packet(air_direction direction, std::span<const uint8_t> packet)
{
    if (packet.size() < acl_header || packet[0] != hci_acl_packet)
        return {};
    const uint16_t field = get_le16(&packet[1]);
    if ((field >> 12 & 0x3) == continuing_fragment)
        return {};
    const auto handle = static_cast<uint16_t>(field & 0x0FFF);
    // The kernel goes by the bytes that came, whatever the ACL header's length says.
    const std::span<const uint8_t> data = packet.subspan(acl_header);
    if (data.size() < readable_start)
        return {handle, smp_sign::pairing_ended};
    if (get_le16(&data[2]) != le_smp_channel)
        return {};
    const uint8_t code = data[l2cap_header];
    const smp_sign sign = direction == air_direction::outgoing
                              ? outgoing_sign(code, get_le16(&data[0]), data.size())
                              : incoming_sign(code);
    if (sign == smp_sign::none)
        return {};
    return {handle, sign};
}

} // namespace

void smp_judge_packet(smp_judge &judge, air_direction direction, std::span<const uint8_t> packet)
{
    if (judge.blind)
        return;
    const smp_reading reading = read_smp_packet(direction, packet);
    smp_judge::connection *connection = find(judge, reading.handle);
    switch (reading.sign) {
    case smp_sign::none:
        return;
    case smp_sign::request_sent:
        if (connection != nullptr)
            forget(judge, static_cast<std::size_t>(connection - judge.connections));
        if (judge.used == smp_judge_connections)
            forget(judge, 0);
        judge.connections[judge.used++] = {reading.handle, false};
        return;
    case smp_sign::public_key_sent:
        if (connection != nullptr)
            connection->public_key_sent = true;
        return;
    case smp_sign::pairing_ended:
        if (connection != nullptr)
            forget(judge, static_cast<std::size_t>(connection - judge.connections));
        return;
    }
}

bool smp_judge_caught_up(smp_judge &judge, std::optional<uint32_t> losses)
{
    if (losses && *losses == judge.losses) {
        judge.blind = false;
        return true;
    }
    if (losses)
        judge.losses = *losses;
    judge.used = 0;
    judge.blind = true;
    return false;
}

bool smp_judge_secure(const smp_judge &judge, uint16_t handle)
{
    // A blind judge holds no connection.
    for (std::size_t i = 0; i < judge.used; ++i)
        if (judge.connections[i].handle == handle)
            return judge.connections[i].public_key_sent;
    return false;
}
