// SPDX-License-Identifier: GPL-2.0-or-later
// The judge of the pairing method on arbitrary sequences of packets, each with its direction,
// and of reports of lost packets. After every step, every connection named so far is judged,
// and a "secure" verdict must have its reasons in the sequence, checked here on the raw bytes
// by a reading of their own: the kernel's own whole Pairing Request on that connection, later
// the kernel's own Pairing Public Key there, and since that request nothing that may end the
// pairing (a Pairing Failed either way, a Pairing Request or Security Request from the peer, a
// Pairing Response or Security Request from the kernel, a start fragment too short to read) and
// no report of a loss that the socket was not read past before the request.
#include "auth/smp.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

namespace
{

struct event {
    enum { packet, report } kind;
    bool outgoing = false;
    std::vector<uint8_t> bytes;
    std::optional<uint32_t> losses;
};

// Start fragment of an ACL packet on `handle`, with its data (the L2CAP frame's first bytes).
bool start_on(const std::vector<uint8_t> &p, uint16_t handle)
{
    return p.size() >= 5 && p[0] == 0x02 && (p[1] | (p[2] & 0x0F) << 8) == handle &&
           ((p[2] >> 4) & 3) != 1;
}

// The SMP code of a readable start fragment on channel 6, or -1.
int smp_code(const std::vector<uint8_t> &p)
{
    if (p.size() < 10 || p[7] != 0x06 || p[8] != 0x00)
        return -1;
    return p[9];
}

bool whole_request(const std::vector<uint8_t> &p)
{
    return smp_code(p) == 0x01 && p.size() == 5 + 4 + 7 && p[5] == 7 && p[6] == 0;
}

bool may_end(const event &e, uint16_t handle)
{
    if (e.kind != event::packet || !start_on(e.bytes, handle))
        return false;
    if (e.bytes.size() < 10)
        return true; // too short to show channel and code
    const int code = smp_code(e.bytes);
    if (code == 0x05 || code == 0x0B)
        return true;
    return e.outgoing ? code == 0x02 || (code == 0x01 && !whole_request(e.bytes)) : code == 0x01;
}

// Whether the sequence holds the reasons for a secure verdict on `handle`.
bool reasons_for_secure(const std::vector<event> &events, uint16_t handle)
{
    // The kernel's latest Pairing Request there.
    std::size_t request = events.size();
    for (std::size_t i = events.size(); i-- > 0;) {
        const event &e = events[i];
        if (e.kind == event::packet && e.outgoing && start_on(e.bytes, handle) &&
            whole_request(e.bytes)) {
            request = i;
            break;
        }
    }
    if (request == events.size())
        return false;
    bool public_key = false;
    for (std::size_t i = request + 1; i < events.size(); ++i) {
        const event &e = events[i];
        if (may_end(e, handle))
            return false;
        if (e.kind == event::packet && e.outgoing && start_on(e.bytes, handle) &&
            smp_code(e.bytes) == 0x0C)
            public_key = true;
    }
    if (!public_key)
        return false;
    // Losses: each report that changed the count (or did not know it) must be followed, before
    // the request, by a report that the count stayed so.
    std::optional<uint32_t> known = 0;
    bool blind = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const event &e = events[i];
        if (e.kind != event::report)
            continue;
        if (e.losses && known && *e.losses == *known) {
            if (i < request)
                blind = false;
        } else {
            if (i > request)
                return false;
            blind = true;
            if (e.losses)
                known = e.losses;
        }
    }
    return !blind;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    smp_judge judge;
    std::vector<event> events;
    std::set<uint16_t> handles{0};
    std::size_t at = 0;
    // Each step: a kind byte, then its bytes. Kinds (low 2 bits): 0 a packet received, 1 a
    // packet sent, 2 a report with the next byte as the count, 3 a report without a count. For a
    // packet, bit 2 set builds a well-formed PDU from two bytes (handle, code) instead of taking
    // a length byte and that many raw bytes, so that the fuzzer reaches the pairings' PDUs.
    while (at < size && events.size() < 64) {
        const uint8_t kind = data[at++];
        event e{event::packet, (kind & 3) == 1, {}, std::nullopt};
        if ((kind & 3) >= 2) {
            e.kind = event::report;
            if ((kind & 3) == 2) {
                if (at >= size)
                    break;
                e.losses = data[at++];
            }
        } else if (kind & 4) {
            if (at + 2 > size)
                break;
            const uint8_t handle = data[at], code = data[at + 1];
            at += 2;
            const std::size_t pdu = code == 0x0C ? 65 : code == 0x01 || code == 0x02 ? 7 : 2;
            const uint8_t flags = static_cast<uint8_t>((kind >> 3 & 3) << 4);
            e.bytes = {
                0x02, handle, flags, static_cast<uint8_t>(pdu + 4), 0, static_cast<uint8_t>(pdu), 0,
                0x06, 0x00,   code};
            e.bytes.resize(5 + 4 + pdu, kind);
        } else {
            if (at >= size)
                break;
            const std::size_t wanted = data[at++];
            const std::size_t length = std::min<std::size_t>(wanted, size - at);
            e.bytes.assign(data + at, data + at + length);
            at += length;
        }
        if (e.kind == event::report) {
            smp_judge_caught_up(judge, e.losses);
        } else {
            const air_direction direction =
                e.outgoing ? air_direction::outgoing : air_direction::incoming;
            smp_judge_packet(judge, direction, e.bytes);
            if (e.bytes.size() >= 3)
                handles.insert(static_cast<uint16_t>(e.bytes[1] | (e.bytes[2] & 0x0F) << 8));
        }
        events.push_back(std::move(e));
        for (const uint16_t handle : handles)
            if (smp_judge_secure(judge, handle) && !reasons_for_secure(events, handle))
                std::abort();
    }
    return 0;
}
