// SPDX-License-Identifier: GPL-2.0-or-later
#include "auth/smp.h"

#include "common/byteorder.h"

namespace
{

// Picks the two pairing feature PDUs out of raw controller packets and keeps each side's AuthReq
// per connection handle. What parse_smp_features returns is what smp_watch_note stores, and
// smp_watch_secure_connections answers from that table, which belongs to the caller. The order of
// notes matters: a request wipes what its connection had, so a response counts only when noted
// after its request.
inline constexpr uint8_t hci_acl_packet = 0x02;
inline constexpr uint16_t le_smp_channel = 0x0006;
// Packet type 1, handle and flags 2, data length 2, L2CAP length 2, channel 2; then the PDU:
// code, IO capability, OOB flag, AuthReq, key size, two key distributions.
inline constexpr std::size_t acl_header = 5;
inline constexpr std::size_t l2cap_header = 4;
inline constexpr std::size_t features_pdu = 7;
// Packet boundary flag (bits 12-13 of the handle field): 1 continues an L2CAP frame.
inline constexpr uint16_t continuing_fragment = 0x1000;

smp_watch::exchange *find(smp_watch &watch, uint16_t handle)
{
    for (std::size_t i = 0; i < watch.used; ++i)
        if (watch.exchanges[i].handle == handle)
            return &watch.exchanges[i];
    return nullptr;
}

} // namespace

std::optional<smp_features> parse_smp_features(std::span<const uint8_t> packet)
{
    // At least 5 + 4 + 7 = 16 bytes, checked first so that every fixed offset read below lies
    // inside the packet.
    if (packet.size() < acl_header + l2cap_header + features_pdu || packet[0] != hci_acl_packet)
        return std::nullopt;
    const uint16_t handle_field = get_le16(&packet[1]);
    // A continuation holds bytes from the middle of a frame, which would be misread as an L2CAP
    // header. A field of 0x1040 is rejected here; 0x2040 passes and yields handle 0x040 below.
    if ((handle_field & 0x3000) == continuing_fragment)
        return std::nullopt;
    const uint8_t *frame = &packet[acl_header];
    if (get_le16(frame + 2) != le_smp_channel || get_le16(frame) < features_pdu)
        return std::nullopt;
    const uint8_t *pdu = frame + l2cap_header;
    if (pdu[0] != smp_pairing_request && pdu[0] != smp_pairing_response)
        return std::nullopt;
    return smp_features{static_cast<uint16_t>(handle_field & 0x0FFF), pdu[0], pdu[3]};
}

void smp_watch_note(smp_watch &watch, const smp_features &features)
{
    smp_watch::exchange *exchange = find(watch, features.handle);
    if (exchange == nullptr) {
        if (watch.used == smp_watch_connections) {
            // Slots stay in order of arrival, so shifting down by one drops the oldest. A repeated
            // request keeps its connection's old place.
            for (std::size_t i = 1; i < watch.used; ++i)
                watch.exchanges[i - 1] = watch.exchanges[i];
            --watch.used;
        }
        exchange = &watch.exchanges[watch.used++];
        *exchange = {};
        exchange->handle = features.handle;
    }
    // Without this reset, the response of an earlier exchange could complete the new request.
    if (features.code == smp_pairing_request) {
        *exchange = {};
        exchange->handle = features.handle;
        exchange->request_seen = true;
        exchange->request_auth = features.auth;
    } else {
        exchange->response_seen = true;
        exchange->response_auth = features.auth;
    }
}

bool smp_watch_secure_connections(const smp_watch &watch, uint16_t handle)
{
    for (std::size_t i = 0; i < watch.used; ++i) {
        const smp_watch::exchange &e = watch.exchanges[i];
        // One side alone decides nothing: 0x0D and 0x05 share no 0x08 bit, so the answer is false.
        if (e.handle == handle)
            return e.request_seen && e.response_seen &&
                   (e.request_auth & e.response_auth & smp_auth_secure_connections) != 0;
    }
    return false;
}
