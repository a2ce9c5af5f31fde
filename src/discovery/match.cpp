// SPDX-License-Identifier: GPL-2.0-or-later
#include "discovery/match.h"

#include <algorithm>

#include "common/byteorder.h"

// Decides from the bytes of one Device Found event whether its sender qualifies as a node.
// parse_device_found splits the event into a node address and a span of advertising data;
// match_advertising walks such a span, gathers flags and turns them into a verdict only after the
// walk. The span points into the caller's event bytes, so a found_device must not outlive them.
static_assert(QUILLON_COMPANY_ID >= 0 && QUILLON_COMPANY_ID <= 0xFFFF,
              "QUILLON_COMPANY_ID must be a 16-bit company identifier");

const uint16_t node_company_id = QUILLON_COMPANY_ID;

namespace
{

// Device Found parameters: address 6, address type 1, RSSI 1, flags 4, data length 2, data.
constexpr std::size_t found_type_offset = 6;
constexpr std::size_t found_length_offset = 12;
constexpr std::size_t found_data_offset = 14;

// AD types (Bluetooth Core Specification Supplement, part A).
constexpr uint8_t ad_uuid16_incomplete = 0x02;
constexpr uint8_t ad_uuid16_complete = 0x03;
constexpr uint8_t ad_manufacturer_data = 0xFF;

// 0x1820 travels as 0x20, then 0x18.
constexpr uint8_t ipsp_low = ipsp_uuid & 0xFF;
constexpr uint8_t ipsp_high = ipsp_uuid >> 8;

bool lists_ipsp(std::span<const uint8_t> uuids)
{
    // Every whole 2-byte entry counts; a trailing odd byte is not an entry.
    for (std::size_t i = 0; i + 1 < uuids.size(); i += 2)
        if (uuids[i] == ipsp_low && uuids[i + 1] == ipsp_high)
            return true;
    return false;
}

bool names_network(std::span<const uint8_t> data, const match_params &params)
{
    // The exact size keeps the reads below inside the data and refuses a longer name that merely
    // begins with ours: a 6-byte ssid needs 8 bytes.
    if (data.size() != 2 + params.ssid.size())
        return false;
    if (get_le16(data.data()) != params.company_id)
        return false;
    return std::equal(params.ssid.begin(), params.ssid.end(), data.begin() + 2);
}

} // namespace

match_verdict match_advertising(std::span<const uint8_t> data, const match_params &params,
                                match_refusal *why)
{
    // These flags are never cleared, so structures may come in any order and repeat.
    bool uuid_seen = false;
    bool network_matched = false;
    bool manufacturer_data = false;
    bool our_company = false;
    std::size_t offset = 0;
    while (offset < data.size()) {
        const std::size_t length = data[offset];
        if (length == 0) {
            ++offset; // an empty structure carries no type
            continue;
        }
        // offset is below the size, so this cannot wrap. With 7 bytes and offset 3, length 3 just
        // fits and 4 ends the walk; flags already set still count.
        if (length > data.size() - offset - 1)
            break; // runs past the end: nothing after it can be trusted
        const uint8_t type = data[offset + 1];
        // length is at least 1 here; exactly 1 gives an empty body.
        const std::span<const uint8_t> body = data.subspan(offset + 2, length - 1);
        switch (type) {
        case ad_uuid16_incomplete:
        case ad_uuid16_complete:
            if (lists_ipsp(body))
                uuid_seen = true;
            break;
        case ad_manufacturer_data:
            manufacturer_data = true;
            if (body.size() >= 2 && get_le16(body.data()) == params.company_id)
                our_company = true;
            if (params.auth_mode != 0 && names_network(body, params))
                network_matched = true;
            break;
        default:
            break;
        }
        offset += length + 1;
    }
    match_refusal reason = match_refusal::none;
    if (!uuid_seen)
        reason = match_refusal::no_ipsp;
    else if (params.auth_mode != 0 && !network_matched)
        reason = our_company         ? match_refusal::other_network
                 : manufacturer_data ? match_refusal::other_company
                                     : match_refusal::no_network_name;
    if (why != nullptr)
        *why = reason;
    return reason == match_refusal::none ? match_verdict::accepted : match_verdict::refused;
}

std::optional<found_device> parse_device_found(std::span<const uint8_t> event)
{
    if (event.size() < found_data_offset)
        return std::nullopt;
    const std::optional<address_type> kind = address_type_from_mgmt(event[found_type_offset]);
    if (!kind)
        return std::nullopt;
    found_device device;
    device.node.address = format_address(event.first<address_bytes>());
    device.node.type = *kind;
    const std::size_t announced = get_le16(&event[found_length_offset]);
    // In a 20-byte event announcing 31 bytes, 6 are kept; a 14-byte event yields empty data.
    device.data =
        event.subspan(found_data_offset, std::min(announced, event.size() - found_data_offset));
    return device;
}
