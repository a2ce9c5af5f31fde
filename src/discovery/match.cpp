#include "discovery/match.h"

#include <algorithm>

static_assert(QUILLON_COMPANY_ID >= 0 && QUILLON_COMPANY_ID <= 0xFFFF,
              "QUILLON_COMPANY_ID must be a 16-bit company identifier");

const uint16_t node_company_id = QUILLON_COMPANY_ID;

namespace
{

// Offsets in what one read of a raw HCI socket returns for an LE Meta event.
constexpr std::size_t subevent_offset = 3;
constexpr std::size_t address_type_offset = 6;
constexpr std::size_t address_offset = 7;
constexpr std::size_t data_length_offset = 13;
constexpr std::size_t data_offset = 14;

constexpr uint8_t le_advertising_report = 0x02;

// AD types (Bluetooth Core Specification Supplement, part A).
constexpr uint8_t ad_uuid16_incomplete = 0x02;
constexpr uint8_t ad_uuid16_complete = 0x03;
constexpr uint8_t ad_manufacturer_data = 0xFF;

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
    if (data.size() != 2 + params.ssid.size())
        return false;
    if (data[0] != (params.company_id & 0xFF) || data[1] != (params.company_id >> 8))
        return false;
    return std::equal(params.ssid.begin(), params.ssid.end(), data.begin() + 2);
}

} // namespace

match_result match_report(std::span<const uint8_t> event, match_params &params)
{
    match_result result;
    if (event.size() <= subevent_offset || event[subevent_offset] != le_advertising_report) {
        result.verdict = match_verdict::not_advertising;
        return result;
    }
    if (event.size() < data_offset)
        return result; // the report header was not received: nothing to accept

    result.address = format_address(event.subspan<address_offset, address_bytes>());
    const std::optional<address_type> kind = address_type_from_report(event[address_type_offset]);
    if (!kind)
        return result;
    result.type = *kind;

    // The walk stays inside both the announced data length and the bytes actually received.
    const std::size_t announced = event[data_length_offset];
    const std::span<const uint8_t> data =
        event.subspan(data_offset, std::min(announced, event.size() - data_offset));

    bool uuid_seen = false;
    bool network_matched = false;
    std::size_t offset = 0;
    while (offset < data.size()) {
        const std::size_t length = data[offset];
        if (length == 0) {
            ++offset; // an empty structure carries no type
            continue;
        }
        if (length > data.size() - offset - 1)
            break; // runs past the end: nothing after it can be trusted
        const uint8_t type = data[offset + 1];
        const std::span<const uint8_t> body = data.subspan(offset + 2, length - 1);
        switch (type) {
        case ad_uuid16_incomplete:
        case ad_uuid16_complete:
            if (lists_ipsp(body))
                uuid_seen = true;
            break;
        case ad_manufacturer_data:
            if (params.auth_mode == 1 && params.refresh &&
                !params.refresh(params, params.user_data)) {
                result.verdict = match_verdict::dropped;
                return result;
            }
            if (params.auth_mode != 0 && names_network(body, params))
                network_matched = true;
            break;
        default:
            break;
        }
        offset += length + 1;
    }

    if (uuid_seen && (network_matched || params.auth_mode == 0))
        result.verdict = match_verdict::accepted;
    return result;
}
