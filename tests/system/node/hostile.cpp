// SPDX-License-Identifier: GPL-2.0-or-later
// quillon-hostile: a hostile peripheral on one virtual controller of the test bed, for the
// scenarios that try to make the router's daemon (-S) give its passkey to a legacy pairing.
//
// It takes the controller away from the kernel (the user channel: the controller must be down
// or in the kernel's auto-off wait, and the tool retries while the kernel still sets it up) and
// is that controller's host itself: HCI Reset, event masks, then connectable advertising with
// UUID 0x1820 and manufacturer data 0xFFFF (little-endian) + the network name, through the
// extended advertising commands when the controller has them (the emulator's extended scanner
// does not hear a legacy advertising set). Then it handles the router's LE link and ACL data
// on its own, so that it can answer the router's Pairing Request with PDUs that no kernel
// would send. What it answers is the first word of the file given by --sequence-file, read at
// each Pairing Request (so that a scenario changes it between phases):
//   legacy          an honest legacy Pairing Response
//   fragments       (a) a start fragment that reads as a whole Pairing Response with the SC bit
//                   but announces an L2CAP length of 8, so the kernel holds it as unfinished;
//                   (b) the real legacy response as a start fragment of 6 bytes, which makes
//                   the kernel drop the held one; (c) the rest of it as a continuation
//   legacy-then-sc  the legacy response, and at once one with the SC bit
//   sc-then-legacy  a response with the SC bit, and at once a legacy one
//   peer-request    a Pairing Request of its own with the SC bit, then the legacy response
//   short           a response of 4 bytes (code, IO capability, OOB flag, AuthReq with SC)
//   overlong        a legacy response with 3 bytes more
// Every response says KeyboardOnly, no OOB data, Bonding and MITM (SC where said), 16-byte
// keys, no keys to distribute.
//
// It prints one line per event, for a scenario to wait for:
//   controller ADDR le-acl=LEN/COUNT extended=0|1   what the controller is (after the reset)
//   ready ADDR                    advertising, the first time
//   advertising                   advertising again after a link went
//   connected ADDR type=N handle=H   an LE link (the router's address and address type)
//   pairing-request auth=0xNN     the router's Pairing Request, and its AuthReq
//   sent SEQUENCE                 the answer above went out
//   public-key                    the router sent its Pairing Public Key: its kernel chose
//                                 Secure Connections. The tool, which has no key pair, answers
//                                 Pairing Failed (Unspecified Reason)
//   pairing-confirm               the router sent a Pairing Confirm: in a legacy pairing the
//                                 passkey has been used, and the exchange gives it away. The
//                                 tool answers a Pairing Confirm of its own to get the router's
//                                 Pairing Random, then
//   pairing-random                the router's Pairing Random came; with --passkey N then
//   passkey-leaked NNNNNN         the router's confirm value is c1 with N as the temporary key
//                                 (computed with the kernel's AF_ALG "ecb(aes)"), or
//   passkey-not-matched           it is not (or `passkey-unchecked: TEXT` when AES is not at
//                                 hand); the tool ends the pairing with Confirm Value Failed
//   pairing-failed reason=0xNN    the router sent Pairing Failed
//   smp code=0xNN                 any other security manager PDU from the router
//   idle-link-dropped             no Pairing Request came within 5 s of a link (a router whose
//                                 host gave up its connect as its controller made it): the tool
//                                 drops it, and advertises again when it has gone
//   disconnected reason=0xNN      the link went
//   error: TEXT                   set-up failed (exit status 1)
//   exit                          stopped by SIGTERM or SIGINT
// Test equipment only: one raw socket, one thread, poll().

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <linux/if_alg.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

constexpr uint8_t command_packet = 0x01, acl_packet = 0x02, event_packet = 0x04;
constexpr uint8_t ev_disconnection_complete = 0x05, ev_command_complete = 0x0E,
                  ev_command_status = 0x0F, ev_le_meta = 0x3E;
constexpr uint8_t le_connection_complete = 0x01, le_enhanced_connection_complete = 0x0A;

constexpr uint16_t op_set_event_mask = 0x0C01, op_reset = 0x0C03, op_read_bd_addr = 0x1009,
                   op_le_set_event_mask = 0x2001, op_le_read_buffer_size = 0x2002,
                   op_le_read_features = 0x2003, op_le_set_adv_params = 0x2006,
                   op_le_set_adv_data = 0x2008, op_le_set_adv_enable = 0x200A,
                   op_le_set_ext_adv_params = 0x2036, op_le_set_ext_adv_data = 0x2037,
                   op_le_set_ext_adv_enable = 0x2039;

constexpr uint16_t smp_channel = 0x0006;
constexpr uint8_t smp_pairing_request = 0x01, smp_pairing_response = 0x02,
                  smp_pairing_confirm = 0x03, smp_pairing_random = 0x04, smp_pairing_failed = 0x05,
                  smp_public_key = 0x0C;
constexpr uint8_t auth_legacy = 0x05, auth_sc = 0x0D; // Bonding, MITM (and SC)

volatile sig_atomic_t stop_requested = 0;
void on_signal(int)
{
    stop_requested = 1;
}

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void fail(const std::string &what)
{
    say("error: %s", what.c_str());
    std::exit(1);
}

std::string addr_text(const uint8_t *p)
{
    bdaddr_t a;
    std::memcpy(&a, p, sizeof a);
    char text[18];
    ba2str(&a, text);
    return text;
}

uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void put16(bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// AES-128 of one block through the kernel's crypto API. Keys and blocks in the security
// manager's order (least significant byte first), which is the reverse of AES's own.
std::optional<std::array<uint8_t, 16>> security_function_e(const std::array<uint8_t, 16> &key,
                                                           const std::array<uint8_t, 16> &block,
                                                           std::string &why)
{
    const int tfm = socket(AF_ALG, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (tfm < 0) {
        why = std::string("AF_ALG: ") + std::strerror(errno);
        return std::nullopt;
    }
    sockaddr_alg sa{};
    sa.salg_family = AF_ALG;
    std::strcpy(reinterpret_cast<char *>(sa.salg_type), "skcipher");
    std::strcpy(reinterpret_cast<char *>(sa.salg_name), "ecb(aes)");
    std::array<uint8_t, 16> k, m, c;
    std::reverse_copy(key.begin(), key.end(), k.begin());
    std::reverse_copy(block.begin(), block.end(), m.begin());
    std::optional<std::array<uint8_t, 16>> result;
    int op = -1;
    if (bind(tfm, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 ||
        setsockopt(tfm, SOL_ALG, ALG_SET_KEY, k.data(), k.size()) < 0 ||
        (op = accept(tfm, nullptr, nullptr)) < 0) {
        why = std::string("ecb(aes): ") + std::strerror(errno);
    } else {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))] = {};
        iovec iov{m.data(), m.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_ALG;
        cm->cmsg_type = ALG_SET_OP;
        cm->cmsg_len = CMSG_LEN(sizeof(uint32_t));
        const uint32_t encrypt = ALG_OP_ENCRYPT;
        std::memcpy(CMSG_DATA(cm), &encrypt, sizeof encrypt);
        if (sendmsg(op, &msg, 0) != static_cast<ssize_t>(m.size()) ||
            read(op, c.data(), c.size()) != static_cast<ssize_t>(c.size())) {
            why = std::string("ecb(aes) encryption: ") + std::strerror(errno);
        } else {
            std::array<uint8_t, 16> out;
            std::reverse_copy(c.begin(), c.end(), out.begin());
            result = out;
        }
        close(op);
    }
    close(tfm);
    return result;
}

struct Options {
    int index = -1;
    std::string name;
    std::string sequence_file;
    std::optional<uint32_t> passkey;
};

struct Hostile {
    Options opt;
    int sock = -1;
    uint8_t own[6] = {};
    bool extended = false;
    bool announced = false;
    // The link and its pairing.
    std::optional<uint16_t> handle;
    uint8_t peer[6] = {};
    uint8_t peer_type = 0;
    // A link on which no Pairing Request came: the router's host may have given up its connect
    // (a daemon stopped as it connected) while its controller made the link.
    std::chrono::steady_clock::time_point connected_at;
    bool pairing_asked = false;
    bytes preq, pres;                   // the request as received, the response the kernel took
    std::array<uint8_t, 16> mconfirm{}; // the router's confirm value
    std::array<uint8_t, 16> srand{};

    void write_packet(const bytes &packet)
    {
        if (::write(sock, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size()))
            fail(std::string("write to the controller: ") + std::strerror(errno));
    }

    void command(uint16_t op, const bytes &params)
    {
        bytes p{command_packet, static_cast<uint8_t>(op), static_cast<uint8_t>(op >> 8),
                static_cast<uint8_t>(params.size())};
        write_packet(p + params);
    }

    // Sends a command and waits for its Command Complete; returns the return parameters
    // (status first). Other packets meanwhile are handled as in the main loop.
    bytes exchange(uint16_t op, const bytes &params, const char *what)
    {
        command(op, params);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::optional<bytes> p = read_packet(200);
            if (!p)
                continue;
            const bytes &b = *p;
            if (b.size() >= 6 && b[0] == event_packet && b[1] == ev_command_complete &&
                le16(&b[4]) == op)
                return bytes(b.begin() + 6, b.end());
            if (b.size() >= 7 && b[0] == event_packet && b[1] == ev_command_status &&
                le16(&b[5]) == op && b[3] != 0) {
                char msg[96];
                std::snprintf(msg, sizeof msg, "%s: status 0x%02x", what, b[3]);
                fail(msg);
            }
            handle_packet(b);
        }
        fail(std::string(what) + ": no answer from the controller");
    }

    bytes request(uint16_t op, const bytes &params, const char *what)
    {
        bytes r = exchange(op, params, what);
        if (r.empty() || r[0] != 0) {
            char msg[96];
            std::snprintf(msg, sizeof msg, "%s failed: status 0x%02x", what,
                          r.empty() ? 0xff : r[0]);
            fail(msg);
        }
        return r;
    }

    std::optional<bytes> read_packet(int timeout_ms)
    {
        pollfd p{sock, POLLIN, 0};
        const int n = ::poll(&p, 1, timeout_ms);
        if (n < 0 && errno != EINTR)
            fail(std::string("poll: ") + std::strerror(errno));
        if (n <= 0)
            return std::nullopt;
        bytes b(HCI_MAX_FRAME_SIZE + 16);
        const ssize_t r = ::read(sock, b.data(), b.size());
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN)
                return std::nullopt;
            fail(std::string("read from the controller: ") + std::strerror(errno));
        }
        b.resize(static_cast<size_t>(r));
        return b;
    }

    void open_user_channel()
    {
        sock = socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, BTPROTO_HCI);
        if (sock < 0)
            fail(std::string("socket: ") + std::strerror(errno));
        sockaddr_hci a{};
        a.hci_family = AF_BLUETOOTH;
        a.hci_dev = static_cast<uint16_t>(opt.index);
        a.hci_channel = HCI_CHANNEL_USER;
        // The kernel refuses (busy) while it sets the controller up or keeps it powered.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
            if ((errno != EBUSY && errno != EALREADY) ||
                std::chrono::steady_clock::now() > deadline)
                fail(std::string("user channel on hci") + std::to_string(opt.index) + ": " +
                     std::strerror(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    bytes advertising_data() const
    {
        bytes d{0x02, 0x01, 0x06, 0x03, 0x03, 0x20, 0x18};
        d.push_back(static_cast<uint8_t>(3 + opt.name.size()));
        d.push_back(0xFF);
        d.push_back(0xFF);
        d.push_back(0xFF);
        d.insert(d.end(), opt.name.begin(), opt.name.end());
        return d;
    }

    void setup()
    {
        open_user_channel();
        request(op_reset, {}, "HCI Reset");
        // Everything, LE Meta included (bit 61, not in the default mask).
        request(op_set_event_mask, bytes(8, 0xFF), "Set Event Mask");
        // LE Connection Complete and the enhanced one; nothing else is needed.
        request(op_le_set_event_mask, {0x01, 0x02, 0, 0, 0, 0, 0, 0}, "LE Set Event Mask");
        const bytes addr = request(op_read_bd_addr, {}, "Read BD_ADDR");
        if (addr.size() < 7)
            fail("Read BD_ADDR: short answer");
        std::memcpy(own, &addr[1], 6);
        const bytes buffers = request(op_le_read_buffer_size, {}, "LE Read Buffer Size");
        const bytes features = request(op_le_read_features, {}, "LE Read Local Supported Features");
        // LE Extended Advertising: feature bit 12.
        extended = features.size() >= 3 && (features[2] & 0x10) != 0;
        say("controller %s le-acl=%u/%u extended=%d", addr_text(own).c_str(),
            buffers.size() >= 4 ? le16(&buffers[1]) : 0, buffers.size() >= 4 ? buffers[3] : 0,
            extended ? 1 : 0);
        const bytes data = advertising_data();
        if (extended) {
            // Handle 0, legacy connectable and scannable PDUs (ADV_IND), 20 ms, all channels,
            // public address, no filter, any power, LE 1M.
            request(op_le_set_ext_adv_params,
                    {0x00, 0x13, 0x00, 0x20, 0x00, 0x00, 0x20, 0x00, 0x00, 0x07, 0x00, 0x00, 0,
                     0,    0,    0,    0,    0,    0x00, 0x7F, 0x01, 0x00, 0x01, 0x00, 0x00},
                    "LE Set Extended Advertising Parameters");
            request(op_le_set_ext_adv_data,
                    bytes{0x00, 0x03, 0x01, static_cast<uint8_t>(data.size())} + data,
                    "LE Set Extended Advertising Data");
        } else {
            request(op_le_set_adv_params,
                    {0x20, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0x07, 0x00},
                    "LE Set Advertising Parameters");
            bytes padded = data;
            padded.resize(31, 0);
            request(op_le_set_adv_data, bytes{static_cast<uint8_t>(data.size())} + padded,
                    "LE Set Advertising Data");
        }
        advertise();
    }

    void advertise()
    {
        if (extended)
            request(op_le_set_ext_adv_enable, {0x01, 0x01, 0x00, 0x00, 0x00, 0x00},
                    "LE Set Extended Advertising Enable");
        else
            request(op_le_set_adv_enable, {0x01}, "LE Set Advertise Enable");
        if (announced) {
            say("advertising");
        } else {
            announced = true;
            say("ready %s", addr_text(own).c_str());
        }
    }

    // One ACL packet on the link: packet boundary flag and the bytes as given.
    void send_acl(uint8_t boundary, const bytes &data)
    {
        const auto field = static_cast<uint16_t>(*handle | boundary << 12);
        bytes p{acl_packet};
        put16(p, field);
        put16(p, static_cast<uint16_t>(data.size()));
        write_packet(p + data);
    }

    static bytes l2cap(const bytes &pdu, std::optional<uint16_t> length = std::nullopt)
    {
        bytes f;
        put16(f, length.value_or(static_cast<uint16_t>(pdu.size())));
        put16(f, smp_channel);
        return f + pdu;
    }

    void send_smp(const bytes &pdu) { send_acl(0x02, l2cap(pdu)); }

    static bytes features(uint8_t code, uint8_t auth)
    {
        return {code, 0x02, 0x00, auth, 16, 0x00, 0x00};
    }

    std::string sequence_name() const
    {
        std::ifstream f(opt.sequence_file);
        std::string word;
        f >> word;
        return word;
    }

    void answer_pairing_request()
    {
        const std::string name = sequence_name();
        const bytes legacy = features(smp_pairing_response, auth_legacy);
        const bytes sc = features(smp_pairing_response, auth_sc);
        // What the router's kernel acts on, for the confirm value: the first complete response.
        pres = legacy;
        if (name == "legacy") {
            send_smp(legacy);
        } else if (name == "fragments") {
            send_acl(0x02, l2cap(sc, 8));
            const bytes frame = l2cap(legacy);
            send_acl(0x02, bytes(frame.begin(), frame.begin() + 6));
            send_acl(0x01, bytes(frame.begin() + 6, frame.end()));
        } else if (name == "legacy-then-sc") {
            send_smp(legacy);
            send_smp(sc);
        } else if (name == "sc-then-legacy") {
            pres = sc;
            send_smp(sc);
            send_smp(legacy);
        } else if (name == "peer-request") {
            send_smp(features(smp_pairing_request, auth_sc));
            send_smp(legacy);
        } else if (name == "short") {
            send_smp({smp_pairing_response, 0x02, 0x00, auth_sc});
        } else if (name == "overlong") {
            send_smp(legacy + bytes{0x00, 0x00, 0x00});
        } else {
            say("error: unknown sequence '%s'", name.c_str());
            return;
        }
        say("sent %s", name.c_str());
    }

    // c1 of the legacy confirm value with the given temporary key and random value.
    std::optional<std::array<uint8_t, 16>> c1(const std::array<uint8_t, 16> &tk,
                                              const std::array<uint8_t, 16> &r, std::string &why)
    {
        // p1 = pres || preq || rat' || iat', p2 = padding || ia || ra; least significant first.
        std::array<uint8_t, 16> p1{}, p2{};
        p1[0] = peer_type; // the initiator: the router
        p1[1] = 0;         // the responder: this tool, public address
        std::copy(preq.begin(), preq.end(), p1.begin() + 2);
        std::copy(pres.begin(), pres.end(), p1.begin() + 9);
        std::copy(own, own + 6, p2.begin());
        std::copy(peer, peer + 6, p2.begin() + 6);
        std::array<uint8_t, 16> block;
        for (size_t i = 0; i < 16; ++i)
            block[i] = r[i] ^ p1[i];
        const auto first = security_function_e(tk, block, why);
        if (!first)
            return std::nullopt;
        for (size_t i = 0; i < 16; ++i)
            block[i] = (*first)[i] ^ p2[i];
        return security_function_e(tk, block, why);
    }

    void on_smp(const bytes &pdu)
    {
        if (pdu.empty())
            return;
        switch (pdu[0]) {
        case smp_pairing_request:
            if (pdu.size() < 7)
                return;
            preq.assign(pdu.begin(), pdu.begin() + 7);
            say("pairing-request auth=0x%02x", pdu[3]);
            pairing_asked = true;
            answer_pairing_request();
            return;
        case smp_public_key:
            say("public-key");
            send_smp({smp_pairing_failed, 0x08});
            return;
        case smp_pairing_confirm: {
            say("pairing-confirm");
            if (pdu.size() >= 17)
                std::copy(pdu.begin() + 1, pdu.begin() + 17, mconfirm.begin());
            // A confirm value of our own, so that the router sends its random value.
            for (size_t i = 0; i < srand.size(); ++i)
                srand[i] = static_cast<uint8_t>(0x5A ^ i);
            send_smp(bytes{smp_pairing_confirm} + bytes(srand.begin(), srand.end()));
            return;
        }
        case smp_pairing_random: {
            say("pairing-random");
            if (opt.passkey && pdu.size() >= 17) {
                std::array<uint8_t, 16> tk{}, mrand{};
                for (int i = 0; i < 4; ++i)
                    tk[i] = static_cast<uint8_t>(*opt.passkey >> (8 * i));
                std::copy(pdu.begin() + 1, pdu.begin() + 17, mrand.begin());
                std::string why;
                const auto value = c1(tk, mrand, why);
                if (!value)
                    say("passkey-unchecked: %s", why.c_str());
                else if (*value == mconfirm)
                    say("passkey-leaked %06u", *opt.passkey);
                else
                    say("passkey-not-matched");
            }
            send_smp({smp_pairing_failed, 0x04});
            return;
        }
        case smp_pairing_failed:
            say("pairing-failed reason=0x%02x", pdu.size() >= 2 ? pdu[1] : 0);
            return;
        default:
            say("smp code=0x%02x", pdu[0]);
            return;
        }
    }

    void handle_packet(const bytes &b)
    {
        if (b.size() >= 3 && b[0] == event_packet) {
            const std::span<const uint8_t> ev(b.data() + 3, b.size() - 3);
            if (b[1] == ev_le_meta && !ev.empty() &&
                (ev[0] == le_connection_complete || ev[0] == le_enhanced_connection_complete) &&
                ev.size() >= 12 && ev[1] == 0) {
                handle = static_cast<uint16_t>(le16(&ev[2]) & 0x0FFF);
                peer_type = ev[5];
                std::memcpy(peer, &ev[6], 6);
                say("connected %s type=%u handle=%u", addr_text(peer).c_str(), peer_type, *handle);
                connected_at = std::chrono::steady_clock::now();
                pairing_asked = false;
            } else if (b[1] == ev_disconnection_complete && ev.size() >= 4 && ev[0] == 0) {
                say("disconnected reason=0x%02x", ev[3]);
                handle.reset();
                advertise();
            }
            return;
        }
        // ACL data: start fragments of whole frames on the security manager's channel.
        if (b.size() >= 9 && b[0] == acl_packet && ((b[2] >> 4) & 3) != 1) {
            const bytes data(b.begin() + 5, b.end());
            if (data.size() >= 4 && le16(&data[2]) == smp_channel)
                on_smp(bytes(data.begin() + 4, data.end()));
        }
    }

    void run()
    {
        bool dropping = false;
        while (!stop_requested) {
            if (const std::optional<bytes> p = read_packet(200))
                handle_packet(*p);
            if (!handle)
                dropping = false;
            else if (!pairing_asked && !dropping &&
                     std::chrono::steady_clock::now() - connected_at > std::chrono::seconds(5)) {
                // Nobody pairs over it: dropped, so that the node advertises for the next one.
                say("idle-link-dropped");
                command(0x0406,
                        {static_cast<uint8_t>(*handle), static_cast<uint8_t>(*handle >> 8), 0x13});
                dropping = true;
            }
        }
        say("exit");
    }
};

[[noreturn]] void usage()
{
    std::fputs("usage: quillon-hostile --index K --name NAME --sequence-file PATH [--passkey N]\n"
               "  (see the top of hostile.cpp for the sequences and the lines it prints)\n",
               stderr);
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    Hostile tool;
    Options &o = tool.opt;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto arg = [&]() -> const char * {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--index")
            o.index = std::atoi(arg());
        else if (a == "--name")
            o.name = arg();
        else if (a == "--sequence-file")
            o.sequence_file = arg();
        else if (a == "--passkey")
            o.passkey = static_cast<uint32_t>(std::strtoul(arg(), nullptr, 10));
        else
            usage();
    }
    if (o.index < 0 || o.name.empty() || o.name.size() > 16 || o.sequence_file.empty())
        usage();
    struct sigaction sa {
    };
    sa.sa_handler = on_signal; // no SA_RESTART: poll() returns and the loop ends
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    tool.setup();
    tool.run();
    return 0;
}
