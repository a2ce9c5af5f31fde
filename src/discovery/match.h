// Matching one LE advertising report event against this network's node requirements.
// Pure over the received bytes: no I/O, no globals, so it can be tested, fuzzed and timed alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/address.h"

// Internet Protocol Support Service.
inline constexpr uint16_t ipsp_uuid = 0x1820;

// The largest HCI event one read can return: indicator, 2-byte header, 255 parameter bytes.
inline constexpr std::size_t hci_event_buffer_size = 260;

// Company identifier that this network's nodes put in front of their network name in the
// manufacturer-specific data (a build-time setting).
extern const uint16_t node_company_id;

enum class match_verdict : uint8_t {
    not_advertising, // an LE Meta event other than an advertising report: the scan ends
    refused,         // an advertising report that is not acceptable: the scan goes on
    dropped,         // the credentials could not be read again: event abandoned, scan goes on
    accepted,        // the first report passes: the address text is filled in
};

struct match_params;
// Called before each manufacturer-data structure in authentication mode 1, so that the name
// compared is fresh; may replace params.ssid. False abandons the event (verdict dropped).
using match_refresh_func = bool (*)(match_params &params, void *user_data);

struct match_params {
    int auth_mode = 0;                    // 0: UUID only; 1, 2: UUID and network name
    uint16_t company_id = 0xFFFF;         // compared least significant byte first
    std::span<const uint8_t> ssid;        // the network name, compared byte for byte
    match_refresh_func refresh = nullptr; // used in mode 1 only
    void *user_data = nullptr;
};

struct match_result {
    match_verdict verdict = match_verdict::refused;
    address_text address; // set for every complete report header
    // The advertiser's kind of address, which every later request for the node must name. A
    // report with an Address_Type outside the four that the Bluetooth Core Specification defines
    // is refused: no request could name the node right.
    address_type type = address_type::le_public;
};

// event: the bytes one read of the HCI socket returned (indicator, event code, length,
// LE Meta parameters). Only the first report of an advertising report event is examined.
match_result match_report(std::span<const uint8_t> event, match_params &params);
