// SPDX-License-Identifier: GPL-2.0-or-later
// What the controller's traffic tells about the pairing method, before the passkey is used. The
// first two pairing PDUs (the router's Pairing Request and the node's Pairing Response) carry
// each side's authentication requirements; LE Secure Connections is used only when both set
// its bit, otherwise the pairing is legacy, whose temporary key is the passkey itself. Pure:
// packets in, verdict out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

inline constexpr uint8_t smp_pairing_request = 0x01;
inline constexpr uint8_t smp_pairing_response = 0x02;
inline constexpr uint8_t smp_auth_secure_connections = 0x08; // in AuthReq

// One pairing feature PDU: the connection it came over, which of the two, its AuthReq.
struct smp_features {
    uint16_t handle = 0;
    uint8_t code = 0;
    uint8_t auth = 0;
};

// The feature PDU in one packet as a raw HCI socket reads it (packet type byte first): an ACL
// data packet that begins an L2CAP frame on the LE security manager channel. Nothing for any
// other packet, a continuation fragment or a short one.
std::optional<smp_features> parse_smp_features(std::span<const uint8_t> packet);

// The latest feature exchange of each of a few connections.
inline constexpr std::size_t smp_watch_connections = 8;

struct smp_watch {
    struct exchange {
        uint16_t handle = 0;
        bool request_seen = false, response_seen = false;
        uint8_t request_auth = 0, response_auth = 0;
    };
    exchange exchanges[smp_watch_connections];
    std::size_t used = 0; // exchanges in use; when all are, the oldest gives way
};

// Records a feature PDU. A Pairing Request starts the connection's exchange afresh.
void smp_watch_note(smp_watch &watch, const smp_features &features);
// True only when both PDUs of the connection's latest exchange were seen and both ask for
// Secure Connections: the pairing then uses it.
bool smp_watch_secure_connections(const smp_watch &watch, uint16_t handle);
