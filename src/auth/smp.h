// SPDX-License-Identifier: GPL-2.0-or-later
// Whether the router's kernel pairs a node with LE Secure Connections, told before the passkey
// is used. In legacy pairing the passkey is the temporary key, and whoever records the exchange
// finds it offline; so it is given only to a pairing shown to use Secure Connections.
//
// The judge believes only what the router's kernel itself sent, never what the peer sent: a
// peer controls its own PDUs (their fragments, lengths, duplicates, order), and the kernel acts
// on them by rules of its own (the first complete Pairing Response counts, later ones are
// dropped, a held fragment is dropped by the next start fragment). What the kernel decided shows
// in its own next PDU: as the initiator of an LE pairing, once a Pairing Response makes it
// choose Secure Connections it sends its Pairing Public Key, and it asks for the passkey only
// after the peer's key has come back; in legacy pairing it asks for the passkey at once and
// never sends a public key. An initiator that chose Secure Connections does not fall back to
// legacy pairing (the kernel's fallback is the responder's), and no retransmission exists in
// the security manager protocol. So a connection counts as secure when the kernel was seen
// sending a Pairing Public Key after its latest Pairing Request on it, with nothing since that
// may have ended that pairing or started another one:
// - either side's Pairing Failed, a Pairing Request or Security Request from the peer (the
//   kernel may then pair as responder, where it falls back to legacy pairing itself), a Pairing
//   Response or Security Request from the kernel (it pairs as responder or peripheral);
// - a start fragment on the connection that is too short to show its channel and its code: the
//   kernel completes such a frame from later fragments, and it may be any of the above;
// - packets that the watching socket lost (the count of its drops changed), or an unknown count.
// A packet without its direction counts as the peer's. A verdict taken when the kernel's copy of
// its own public key has not been read yet is "not secure", never the reverse: the copy is
// queued to the watching socket before the key goes to the controller, so before the peer can
// answer it, and so before an honest pairing's passkey request.
//
// Out of reach of this judgement: a local process with CAP_NET_RAW that sends ACL data through
// a raw HCI socket of its own (it shows as the kernel's), and a pairing that a peer ends and
// replaces in the moment between the verdict and the passkey reply (the management channel's
// reply names the device, not the pairing).
//
// Pure: packets with their direction in, verdict out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// Security manager command codes.
inline constexpr uint8_t smp_pairing_request = 0x01;
inline constexpr uint8_t smp_pairing_response = 0x02;
inline constexpr uint8_t smp_pairing_failed = 0x05;
inline constexpr uint8_t smp_security_request = 0x0B;
inline constexpr uint8_t smp_pairing_public_key = 0x0C;

enum class air_direction : uint8_t { incoming, outgoing };

// The pairings under way on a few connections.
inline constexpr std::size_t smp_judge_connections = 8;

struct smp_judge {
    struct connection {
        uint16_t handle = 0;
        bool public_key_sent = false;
    };
    // Connections whose latest Pairing Request from the kernel has not been ended since, the
    // most recent last; when all are taken, the oldest gives way.
    connection connections[smp_judge_connections];
    std::size_t used = 0;
    uint32_t losses = 0; // the watching socket's count of lost packets, as last reported
    bool blind = false;  // a loss was reported, and the socket not read to its end since
};

// Takes one packet read from the watching socket.
void smp_judge_packet(smp_judge &judge, air_direction direction, std::span<const uint8_t> packet);
// Called each time the socket has been read until it had nothing more: its count of lost
// packets so far (nullopt when it cannot be told). A count that changed, or an unknown one, makes
// the judge forget every connection and take no packet as a sign until a later call reports the
// same count again: the lost packet may stand anywhere among those queued before it was counted,
// and only a socket read to its end after that holds none of them. True when the judge sees
// every packet since then (the count did not change).
bool smp_judge_caught_up(smp_judge &judge, std::optional<uint32_t> losses);
// True only when the kernel was seen sending a Pairing Public Key on the connection after its
// latest Pairing Request there, nothing since may have ended that pairing, and no loss stands
// in the way.
bool smp_judge_secure(const smp_judge &judge, uint16_t handle);
