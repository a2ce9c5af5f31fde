// SPDX-License-Identifier: GPL-2.0-or-later
// Matching one advertisement against this network's node requirements: its advertising data, as
// the kernel's Device Found event carries it (the controller's report, whatever its kind, with a
// scan response merged in by the kernel), and the event's header around it.
// Pure over the received bytes: no I/O, no globals, so it can be tested, fuzzed and timed alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/address.h"

// Internet Protocol Support Service.
inline constexpr uint16_t ipsp_uuid = 0x1820;

// Company identifier that this network's nodes put in front of their network name in the
// manufacturer-specific data (a build-time setting).
extern const uint16_t node_company_id;

enum class match_verdict : uint8_t {
    refused,  // not acceptable
    accepted, // passes
};

// Why an advertisement was refused.
enum class match_refusal : uint8_t {
    none,            // it was not
    no_ipsp,         // no IP Support Service among its 16-bit service UUIDs
    no_network_name, // authentication: no manufacturer data at all
    other_company,   // authentication: manufacturer data, none of this network's company
    other_network,   // authentication: this company's data with another network name
};

struct match_params {
    int auth_mode = 0;             // 0: UUID only; 1, 2: UUID and network name
    uint16_t company_id = 0xFFFF;  // compared least significant byte first
    std::span<const uint8_t> ssid; // the network name, compared byte for byte
};

// The verdict on advertising data, a sequence of AD structures (length, type, data): UUID 0x1820
// in a 16-bit service UUID list, and in modes 1 and 2 manufacturer data that are exactly the
// company identifier and the network name. The walk stays inside the bytes given and ends at a
// structure that runs past them. `why`, when given, receives the reason of a refusal (none for
// an acceptance). Reading the configuration again (mode 1) is the caller's business: this looks
// at nothing but its arguments.
match_verdict match_advertising(std::span<const uint8_t> data, const match_params &params,
                                match_refusal *why = nullptr);

// A device as one Device Found event names it.
struct found_device {
    node_address node;
    std::span<const uint8_t> data; // the advertising data, inside the event's bytes
};
// The parameters of a Device Found event (address, address type, RSSI, flags, data length, data).
// Nothing for an event too short for its header or a device that is not an LE one (no 6LoWPAN
// request could name it); the data are cut to the bytes received.
std::optional<found_device> parse_device_found(std::span<const uint8_t> event);
