// SPDX-License-Identifier: GPL-2.0-or-later
// quillon-node: plays an IPv6-over-BLE node on one virtual controller of the test bed.
//
// It powers the controller through the management channel, advertises the IP Support Service
// (or raw bytes, for malformed cases), answers passkey requests, listens for the IPSP channel
// (L2CAP LE credit-based, PSM 0x23) and prints one line per thing that happened, for a scenario
// to wait for:
//   ready ADDR                     set-up done, advertising and listening
//   connected ADDR TYPE            / disconnected ADDR reason=N     (LE link, from mgmt)
//   passkey-request ADDR           then passkey-reply ADDR NNNNNN, passkey-reject ADDR or nothing
//   confirm-request ADDR VALUE     then confirm-reply ADDR or confirm-reject ADDR
//   paired ADDR key-type=N         a long term key was made (pairing done)
//   auth-failed ADDR status=0xNN
//   l2cap-request ADDR             a channel request held back (--defer-accept)
//   l2cap-connected ADDR           / l2cap-disconnected ADDR
//   ipv6-packet ADDR len=N data=HEX   one 6LoWPAN frame received on the channel (first 256 bytes)
//   router-advertisement prefix=PREFIX/LEN   an RA with a prefix option; the node's address
//                                  under it (PREFIX + the interface identifier the kernel
//                                  derives from the node's address) is then
//   address ADDR
//   neighbour-advertisement ADDR   answered a neighbour solicitation for that address
//   udp-sent SRC DST PORT          the datagram of --send-udp (after the first RA)
//   left                           powered off after its channel came up (--leave-after-link)
//   adv-on USEC                    its advertising started (--stamp-adv): the management
//                                  channel had answered, at USEC, CLOCK_REALTIME microseconds
//                                  (bash's EPOCHREALTIME without its dot)
//   error: TEXT                    set-up failed (exit status 1)
// and, for several links at once (--hold, --advertise-aligned, --accept-holds; see links.h):
//   held ADDR / hold-failed ADDR: TEXT / holds-done N   a link of its own to a spare controller
//   hold-accepted ADDR / hold-lost ADDR                  such a link accepted (a spare) or lost
//   advertising / advertising-paused   advertising opened or paused as its handles allow
//   left / back                    powered off on SIGUSR1 / on again on SIGUSR2, links re-held
//   exit                           stopped by SIGTERM or SIGINT
// With --power-only it just powers the controller on (the router side) and exits after "ready";
// with --pair ADDR it plays the router's part of a pairing and prints
//   pair-result ADDR status=0xNN   (management status of Pair Device: 0x00 paired, 0x05 failed)
// and with --scan SECONDS it discovers like the daemon does and prints
//   adv-report ADDR data=HEX       each distinct device found (its data as the kernel hands them
//                                  over from an LE discovery of the management channel)
// Test equipment only: plain management requests over a raw socket, one thread, poll().

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <bluetooth/l2cap.h>

#include "links.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace
{

// Management channel opcodes and events (mgmt-api.txt).
constexpr uint16_t op_read_info = 0x0004;
constexpr uint16_t op_set_powered = 0x0005;
constexpr uint16_t op_set_connectable = 0x0007;
constexpr uint16_t op_set_bondable = 0x0009;
constexpr uint16_t op_set_ssp = 0x000B;
constexpr uint16_t op_set_le = 0x000D;
constexpr uint16_t op_set_io_capability = 0x0018;
constexpr uint16_t op_user_confirm_reply = 0x001C;
constexpr uint16_t op_user_confirm_neg_reply = 0x001D;
constexpr uint16_t op_user_passkey_reply = 0x001E;
constexpr uint16_t op_user_passkey_neg_reply = 0x001F;
constexpr uint16_t op_add_advertising = 0x003E;
constexpr uint16_t op_remove_advertising = 0x003F;
constexpr uint16_t op_pair_device = 0x0019;
constexpr uint16_t op_set_secure_conn = 0x002D;
constexpr uint16_t op_set_static_address = 0x002B;
constexpr uint16_t op_unpair_device = 0x001B;
constexpr uint16_t op_start_discovery = 0x0023;
constexpr uint16_t op_stop_discovery = 0x0024;
constexpr uint16_t op_set_bredr = 0x002A;
constexpr uint8_t discovery_le = 0x06; // LE public and random

constexpr uint16_t ev_cmd_complete = 0x0001;
constexpr uint16_t ev_cmd_status = 0x0002;
constexpr uint16_t ev_new_long_term_key = 0x000A;
constexpr uint16_t ev_device_connected = 0x000B;
constexpr uint16_t ev_device_disconnected = 0x000C;
constexpr uint16_t ev_user_confirm_request = 0x000F;
constexpr uint16_t ev_user_passkey_request = 0x0010;
constexpr uint16_t ev_auth_failed = 0x0011;
constexpr uint16_t ev_device_found = 0x0012;

constexpr uint16_t ipsp_psm = 0x23;
constexpr uint8_t le_extended_advertising_report = 0x0D;
constexpr size_t adv_max = 31;

volatile sig_atomic_t stop_requested = 0;
void on_signal(int)
{
    stop_requested = 1;
}

volatile sig_atomic_t leave_requested = 0;  // SIGUSR1
volatile sig_atomic_t return_requested = 0; // SIGUSR2
void on_leave_signal(int sig)
{
    if (sig == SIGUSR1)
        leave_requested = 1;
    else
        return_requested = 1;
}

struct Options {
    int index = -1;
    std::optional<std::string> name; // network name in manufacturer data
    uint16_t company = 0xFFFF;
    bool uuid = true;
    std::optional<std::vector<uint8_t>> raw_adv; // advertising data as given, set over HCI
    bool advertise = true;
    int io_cap = 2; // KeyboardOnly
    std::optional<uint32_t> passkey;
    bool reject = false;
    bool listen = true;
    uint16_t mtu = 1280; // IPv6 minimum MTU, what 6LoWPAN sends
    int adv_interval_ms = 100;
    bool power_only = false;             // router side: power on, print ready, exit
    std::optional<bdaddr_t> pair;        // router side: pair with this node, exit
    int scan_s = 0;                      // router side: LE discovery, then exit
    bool secure_conn = false;            // LE Secure Connections (else legacy pairing)
    std::optional<bdaddr_t> static_addr; // identity: this static random address
    bool leave_after_link = false;       // power off once the IPSP channel is up
    bool off_at_exit = false;            // stop advertising and power off before exiting
    int defer_accept_ms = 0;             // answer an IPSP channel request only that much later
    int passkey_delay_ms = 0;            // answer a passkey request only that much later
    std::optional<in6_addr> udp_dest;    // --send-udp: destination, port, text
    uint16_t udp_port = 0;
    std::string udp_text;
    // --advertise-at: the first advertising starts then (CLOCK_REALTIME), not with the power-on.
    std::optional<int64_t> advertise_at_us;
    bool stamp_adv = false;  // say when advertising starts
    bool close_mgmt = false; // the management socket closed once set up
    int repeat_adv_ms = 0;   // advertising switched off and on this often
};

// Enough IPv6 over 6LoWPAN (RFC 6282 header compression, RFC 4861 neighbour discovery) for a
// node on a routed network: find the ICMPv6 message in a frame, learn the prefix from a router
// advertisement, answer neighbour solicitations for its address, send a datagram. Frames it
// sends are uncompressed IPv6 (dispatch 0x41), which the kernel's receive path takes as they are.
constexpr uint8_t dispatch_ipv6 = 0x41;
constexpr uint8_t next_header_icmpv6 = 58;
constexpr uint8_t next_header_udp = 17;
constexpr uint8_t icmpv6_router_advertisement = 134;
constexpr uint8_t icmpv6_neighbour_solicitation = 135;
constexpr uint8_t icmpv6_neighbour_advertisement = 136;

using ipv6_address = std::array<uint8_t, 16>;

std::string address_text(const ipv6_address &a)
{
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a.data(), text, sizeof text);
    return text;
}

// The ICMPv6 message of a frame whose next header is carried inline (IPHC with NH 0, or an
// uncompressed packet), or nothing.
std::optional<std::span<const uint8_t>> icmpv6_message(std::span<const uint8_t> frame)
{
    if (frame.size() >= 41 && frame[0] == dispatch_ipv6) {
        if (frame[7] != next_header_icmpv6)
            return std::nullopt;
        return frame.subspan(41);
    }
    if (frame.size() < 3 || (frame[0] & 0xE0) != 0x60)
        return std::nullopt;
    uint8_t a = frame[0], b = frame[1];
    size_t pos = 2;
    if (b & 0x80) // CID: a context identifier byte
        ++pos;
    static constexpr size_t tf_bytes[] = {4, 3, 1, 0};
    pos += tf_bytes[(a >> 3) & 3];
    if (a & 0x04) // NH 1: the next header is compressed (UDP), not ICMPv6
        return std::nullopt;
    if (pos >= frame.size() || frame[pos] != next_header_icmpv6)
        return std::nullopt;
    ++pos;
    if ((a & 3) == 0) // HLIM inline
        ++pos;
    static constexpr size_t address_bytes[] = {16, 8, 2, 0};
    bool sac = b & 0x40, m = b & 0x08, dac = b & 0x04;
    unsigned sam = (b >> 4) & 3, dam = b & 3;
    pos += sac && sam == 0 ? 0 : address_bytes[sam];
    if (!m)
        pos += dac && dam == 0 ? 0 : address_bytes[dam];
    else if (!dac)
        pos += std::array<size_t, 4>{16, 6, 4, 1}[dam];
    else
        pos += 6;
    if (pos > frame.size())
        return std::nullopt;
    return frame.subspan(pos);
}

// The source address of a frame (uncompressed, or IPHC without a context), the link-local
// address that the sender's link-layer address gives when it is elided (RFC 6282, 7668: its
// Bluetooth address, most significant byte first, ff:fe in the middle). All zeros for the
// unspecified address; nothing for a context-based one, which this node has no context for.
std::optional<ipv6_address> ipv6_source(std::span<const uint8_t> frame, const bdaddr_t &sender)
{
    ipv6_address a{};
    if (frame.size() >= 41 && frame[0] == dispatch_ipv6) {
        std::memcpy(a.data(), frame.data() + 9, a.size());
        return a;
    }
    if (frame.size() < 3 || (frame[0] & 0xE0) != 0x60)
        return std::nullopt;
    const uint8_t b0 = frame[0], b1 = frame[1];
    size_t pos = 2;
    if (b1 & 0x80) // CID
        ++pos;
    static constexpr size_t tf_bytes[] = {4, 3, 1, 0};
    pos += tf_bytes[(b0 >> 3) & 3];
    if (!(b0 & 0x04)) // next header inline
        ++pos;
    if ((b0 & 3) == 0) // hop limit inline
        ++pos;
    const bool sac = b1 & 0x40;
    const unsigned sam = (b1 >> 4) & 3;
    if (sac)
        return sam == 0 ? std::optional<ipv6_address>(a) : std::nullopt;
    static constexpr size_t inline_bytes[] = {16, 8, 2, 0};
    if (pos + inline_bytes[sam] > frame.size())
        return std::nullopt;
    a[0] = 0xfe;
    a[1] = 0x80;
    switch (sam) {
    case 0:
        std::memcpy(a.data(), frame.data() + pos, 16);
        break;
    case 1:
        std::memcpy(a.data() + 8, frame.data() + pos, 8);
        break;
    case 2:
        a[11] = 0xff;
        a[12] = 0xfe;
        a[14] = frame[pos];
        a[15] = frame[pos + 1];
        break;
    case 3: {
        const uint8_t iid[8] = {sender.b[5], sender.b[4], sender.b[3], 0xff,
                                0xfe,        sender.b[2], sender.b[1], sender.b[0]};
        std::memcpy(a.data() + 8, iid, sizeof iid);
        break;
    }
    }
    return a;
}

uint16_t checksum(const ipv6_address &src, const ipv6_address &dst, uint8_t next_header,
                  std::span<const uint8_t> payload)
{
    uint32_t sum = 0;
    auto add = [&](std::span<const uint8_t> bytes) {
        for (size_t i = 0; i < bytes.size(); i += 2)
            sum += static_cast<uint32_t>(bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0));
    };
    add(src);
    add(dst);
    uint8_t tail[8] = {static_cast<uint8_t>(payload.size() >> 24),
                       static_cast<uint8_t>(payload.size() >> 16),
                       static_cast<uint8_t>(payload.size() >> 8),
                       static_cast<uint8_t>(payload.size()),
                       0,
                       0,
                       0,
                       next_header};
    add(tail);
    add(payload);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An uncompressed IPv6 packet in a 6LoWPAN frame; the payload's checksum field at
// checksum_offset is filled in.
std::vector<uint8_t> ipv6_frame(const ipv6_address &src, const ipv6_address &dst,
                                uint8_t next_header, uint8_t hop_limit,
                                std::vector<uint8_t> payload, size_t checksum_offset)
{
    uint16_t sum = checksum(src, dst, next_header, payload);
    payload[checksum_offset] = static_cast<uint8_t>(sum >> 8);
    payload[checksum_offset + 1] = static_cast<uint8_t>(sum);
    std::vector<uint8_t> f{dispatch_ipv6,
                           0x60,
                           0,
                           0,
                           0,
                           static_cast<uint8_t>(payload.size() >> 8),
                           static_cast<uint8_t>(payload.size()),
                           next_header,
                           hop_limit};
    f.insert(f.end(), src.begin(), src.end());
    f.insert(f.end(), dst.begin(), dst.end());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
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

std::string hex(std::span<const uint8_t> bytes, size_t max)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < bytes.size() && i < max; ++i) {
        std::snprintf(b, sizeof b, "%02x", bytes[i]);
        s += b;
    }
    return s;
}

std::optional<std::vector<uint8_t>> parse_hex(std::string_view text)
{
    std::vector<uint8_t> out;
    if (text.size() % 2 != 0)
        return std::nullopt;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned v;
        if (std::sscanf(std::string(text.substr(i, 2)).c_str(), "%2x", &v) != 1)
            return std::nullopt;
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

class Fd
{
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd &operator=(Fd &&o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

struct Node {
    Options opt;
    Fd mgmt;
    Fd listener;
    std::map<int, std::string> channels; // accepted IPSP channels by descriptor
    // Channels whose request is held back (--defer-accept): descriptor, peer, when to answer.
    struct deferred_channel {
        int fd;
        std::string peer;
        std::chrono::steady_clock::time_point due;
    };
    std::vector<deferred_channel> deferred;
    std::set<std::string> paired;
    std::set<std::string> reports; // adv-report lines printed (--scan)
    uint8_t addr[6] = {};
    std::optional<ipv6_address> global; // from the first router advertisement's prefix
    bool udp_sent = false;

    void send(uint16_t op, std::span<const uint8_t> params)
    {
        std::vector<uint8_t> pkt(6 + params.size());
        uint16_t idx = static_cast<uint16_t>(opt.index);
        uint16_t len = static_cast<uint16_t>(params.size());
        pkt[0] = static_cast<uint8_t>(op & 0xff);
        pkt[1] = static_cast<uint8_t>(op >> 8);
        pkt[2] = static_cast<uint8_t>(idx & 0xff);
        pkt[3] = static_cast<uint8_t>(idx >> 8);
        pkt[4] = static_cast<uint8_t>(len & 0xff);
        pkt[5] = static_cast<uint8_t>(len >> 8);
        if (!params.empty())
            std::memcpy(pkt.data() + 6, params.data(), params.size());
        ssize_t w = ::write(mgmt.get(), pkt.data(), pkt.size());
        if (w != static_cast<ssize_t>(pkt.size())) {
            char msg[96];
            std::snprintf(msg, sizeof msg,
                          "management write of opcode 0x%04x: %zd of %zu bytes: %s", op, w,
                          pkt.size(), w < 0 ? std::strerror(errno) : "short");
            fail(msg);
        }
    }

    // Sends a command and waits for its answer, handling events that arrive meanwhile.
    // Returns the status and the return parameters.
    std::pair<uint8_t, std::vector<uint8_t>> exchange(uint16_t op, std::span<const uint8_t> params,
                                                      const char *what, int timeout_s = 10)
    {
        send(op, params);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{mgmt.get(), POLLIN, 0};
            int n = ::poll(&p, 1, 200);
            if (n < 0 && errno != EINTR)
                fail("poll: " + std::string(std::strerror(errno)));
            if (n <= 0)
                continue;
            std::vector<uint8_t> buf(65536 + 6);
            ssize_t r = ::read(mgmt.get(), buf.data(), buf.size());
            if (r < 6)
                fail("management read failed");
            uint16_t ev = static_cast<uint16_t>(buf[0] | buf[1] << 8);
            uint16_t idx = static_cast<uint16_t>(buf[2] | buf[3] << 8);
            std::span<const uint8_t> body(buf.data() + 6, static_cast<size_t>(r) - 6);
            if ((ev == ev_cmd_complete || ev == ev_cmd_status) && body.size() >= 3 &&
                idx == opt.index && static_cast<uint16_t>(body[0] | body[1] << 8) == op)
                return {body[2], {body.begin() + 3, body.end()}};
            event(ev, idx, body);
        }
        fail(std::string(what) + ": no answer from the management channel");
    }

    std::vector<uint8_t> request(uint16_t op, std::span<const uint8_t> params, const char *what)
    {
        auto [status, data] = exchange(op, params, what);
        if (status != 0) {
            char msg[96];
            std::snprintf(msg, sizeof msg, "%s failed: management status 0x%02x", what, status);
            fail(msg);
        }
        return data;
    }

    void set_mode(uint16_t op, uint8_t value, const char *what)
    {
        std::vector<uint8_t> settings = request(op, std::span<const uint8_t>(&value, 1), what);
        // A busy 6.12 answers a power-on written just after a power-off with success and
        // settings without Powered, and closes the device only then: asked again a moment later.
        for (int tries = 0; op == op_set_powered && value == 1 && tries < 20 &&
                            (settings.size() < 4 || (settings[0] & 0x01) == 0);
             ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            settings = request(op, std::span<const uint8_t>(&value, 1), what);
        }
    }

    void reply_addr(uint16_t op, std::span<const uint8_t> addr_and_type, const uint8_t *extra,
                    size_t extra_len)
    {
        std::vector<uint8_t> p(addr_and_type.begin(), addr_and_type.begin() + 7);
        p.insert(p.end(), extra, extra + extra_len);
        send(op, p); // the answer is an ordinary Command Complete; nothing waits for it
    }

    void answer_passkey(std::span<const uint8_t> request)
    {
        uint32_t k = *opt.passkey;
        uint8_t le[4] = {static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8),
                         static_cast<uint8_t>(k >> 16), static_cast<uint8_t>(k >> 24)};
        reply_addr(op_user_passkey_reply, request, le, sizeof le);
        say("passkey-reply %s %06u", addr_text(request.data()).c_str(), k);
    }

    // Passkey requests answered late (--passkey-delay), each when its time has come.
    struct late_passkey {
        std::vector<uint8_t> request;
        std::chrono::steady_clock::time_point due;
    };
    std::vector<late_passkey> late_passkeys;
    void answer_late_passkeys()
    {
        const auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < late_passkeys.size();) {
            if (late_passkeys[i].due > now) {
                ++i;
                continue;
            }
            answer_passkey(late_passkeys[i].request);
            late_passkeys.erase(late_passkeys.begin() + static_cast<long>(i));
        }
    }

    void event(uint16_t ev, uint16_t idx, std::span<const uint8_t> body)
    {
        if (idx != opt.index)
            return; // other controllers in this kernel, e.g. the router's
        switch (ev) {
        case ev_device_connected:
            if (body.size() >= 7)
                say("connected %s %u", addr_text(body.data()).c_str(), body[6]);
            break;
        case ev_device_disconnected:
            if (body.size() >= 8) {
                say("disconnected %s reason=%u", addr_text(body.data()).c_str(), body[7]);
                paired.erase(addr_text(body.data()));
            }
            break;
        case ev_user_passkey_request:
            if (body.size() >= 7) {
                std::string a = addr_text(body.data());
                say("passkey-request %s", a.c_str());
                if (opt.reject) {
                    reply_addr(op_user_passkey_neg_reply, body, nullptr, 0);
                    say("passkey-reject %s", a.c_str());
                } else if (opt.passkey && opt.passkey_delay_ms > 0) {
                    late_passkeys.push_back({std::vector<uint8_t>(body.begin(), body.begin() + 7),
                                             std::chrono::steady_clock::now() +
                                                 std::chrono::milliseconds(opt.passkey_delay_ms)});
                } else if (opt.passkey) {
                    answer_passkey(body);
                }
            }
            break;
        case ev_user_confirm_request:
            if (body.size() >= 12) {
                std::string a = addr_text(body.data());
                uint32_t v =
                    static_cast<uint32_t>(body[8] | body[9] << 8 | body[10] << 16 | body[11] << 24);
                say("confirm-request %s %06u", a.c_str(), v);
                if (opt.reject) {
                    reply_addr(op_user_confirm_neg_reply, body, nullptr, 0);
                    say("confirm-reject %s", a.c_str());
                } else {
                    reply_addr(op_user_confirm_reply, body, nullptr, 0);
                    say("confirm-reply %s", a.c_str());
                }
            }
            break;
        case ev_new_long_term_key:
            if (body.size() >= 9) {
                std::string a = addr_text(body.data() + 1);
                if (paired.insert(a).second)
                    say("paired %s key-type=%u", a.c_str(), body[8]);
            }
            break;
        case ev_device_found:
            // address, address type, RSSI, flags 4, data length 2, data
            if (opt.scan_s && body.size() >= 14) {
                const size_t length = std::min<size_t>(body[12] | body[13] << 8, body.size() - 14);
                std::string line = "adv-report " + addr_text(body.data()) +
                                   " data=" + hex(body.subspan(14, length), 64);
                if (reports.insert(line).second)
                    say("%s", line.c_str());
            }
            break;
        case ev_auth_failed:
            if (body.size() >= 8)
                say("auth-failed %s status=0x%02x", addr_text(body.data()).c_str(), body[7]);
            break;
        default:
            break;
        }
    }

    void add_advertising()
    {
        auto d = advertising_data();
        // instance 1, flags: connectable, duration 0, timeout 0, data length, no scan response
        uint8_t head[11] = {1, 0x01, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(d.size()), 0};
        std::vector<uint8_t> p(sizeof head + d.size());
        std::memcpy(p.data(), head, sizeof head);
        if (!d.empty())
            std::memcpy(p.data() + sizeof head, d.data(), d.size());
        request(op_add_advertising, p, "Add Advertising");
    }

    std::vector<uint8_t> advertising_data() const
    {
        std::vector<uint8_t> d;
        if (opt.uuid) // complete list of 16-bit service UUIDs: IP Support Service
            d.insert(d.end(), {0x03, 0x03, 0x20, 0x18});
        if (opt.name) {
            d.push_back(static_cast<uint8_t>(3 + opt.name->size()));
            d.push_back(0xFF); // manufacturer specific data
            d.push_back(static_cast<uint8_t>(opt.company & 0xff));
            d.push_back(static_cast<uint8_t>(opt.company >> 8));
            d.insert(d.end(), opt.name->begin(), opt.name->end());
        }
        return d;
    }

    void set_adv_interval() const
    {
        // The kernel's default of 1.28 s would make every scan in a scenario wait for it.
        unsigned units = static_cast<unsigned>(opt.adv_interval_ms) * 1000 / 625;
        const std::string folder = "/sys/kernel/debug/bluetooth/hci" + std::to_string(opt.index);
        auto write = [&](const char *name) {
            FILE *fp = std::fopen((folder + "/" + name).c_str(), "w");
            if (fp == nullptr)
                return false;
            const bool written = std::fprintf(fp, "%u", units) >= 0;
            return std::fclose(fp) == 0 && written;
        };
        // The kernel refuses a minimum above the maximum (an earlier node on this controller
        // may have made it shorter): a longer interval takes the maximum first.
        const bool min_set = write("adv_min_interval");
        if (!write("adv_max_interval"))
            say("warning: cannot set %s/adv_max_interval", folder.c_str());
        if (!min_set && !write("adv_min_interval"))
            say("warning: cannot set %s/adv_min_interval", folder.c_str());
    }

    // One LE HCI command on dd: its status, or -1 when no answer came (a controller without the
    // command answers with a Command Status that hci_send_req does not take).
    static int hci_command(int dd, uint16_t ocf, void *params, int length)
    {
        uint8_t reply[2] = {0xff, 0};
        hci_request rq{};
        rq.ogf = OGF_LE_CTL;
        rq.ocf = ocf;
        rq.cparam = params;
        rq.clen = length;
        rq.rparam = reply;
        rq.rlen = sizeof reply;
        if (hci_send_req(dd, &rq, 2000) < 0)
            return -1;
        return reply[0];
    }
    static void hci_command_ok(int dd, uint16_t ocf, void *params, int length, const char *what)
    {
        const int status = hci_command(dd, ocf, params, length);
        if (status != 0) {
            char msg[96];
            std::snprintf(msg, sizeof msg, "%s failed (status %d)", what, status);
            fail(msg);
        }
    }

    // Advertises the bytes as given (the kernel's Add Advertising refuses malformed data), with
    // the extended advertising commands where the controller has them (a Bluetooth 5 scanner
    // does not hear a legacy advertising set of the emulator), else the legacy ones.
    void raw_advertise(const std::vector<uint8_t> &data)
    {
        int dd = hci_open_dev(opt.index);
        if (dd < 0)
            fail("hci_open_dev: " + std::string(std::strerror(errno)));
        const auto iv = static_cast<uint32_t>(opt.adv_interval_ms * 1000 / 625);
        constexpr uint8_t handle = 5;
        // handle, properties (connectable, scannable, legacy PDU: ADV_IND), interval min and
        // max (3 bytes each), all channels, own address public, no peer, accept all, no TX
        // power preference, LE 1M both PHYs, SID 0, no scan request notification
        uint8_t ext_params[25] = {handle,
                                  0x13,
                                  0x00,
                                  static_cast<uint8_t>(iv),
                                  static_cast<uint8_t>(iv >> 8),
                                  static_cast<uint8_t>(iv >> 16),
                                  static_cast<uint8_t>(iv),
                                  static_cast<uint8_t>(iv >> 8),
                                  static_cast<uint8_t>(iv >> 16),
                                  0x07,
                                  0x00,
                                  0x00,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0x00,
                                  0x7F,
                                  0x01,
                                  0x00,
                                  0x01,
                                  0x00,
                                  0x00};
        if (hci_command(dd, 0x0036, ext_params, sizeof ext_params) == 0) {
            // handle, complete data, no fragmenting preference, length, data
            uint8_t ext_data[4 + adv_max] = {handle, 0x03, 0x01, static_cast<uint8_t>(data.size())};
            std::memcpy(ext_data + 4, data.data(), data.size());
            hci_command_ok(dd, 0x0037, ext_data, static_cast<int>(4 + data.size()),
                           "LE Set Extended Advertising Data");
            // enable, one set: handle, no duration, no event limit
            uint8_t ext_enable[6] = {0x01, 0x01, handle, 0x00, 0x00, 0x00};
            hci_command_ok(dd, 0x0039, ext_enable, sizeof ext_enable,
                           "LE Set Extended Advertising Enable");
            hci_close_dev(dd);
            return;
        }
        const auto legacy_iv = static_cast<uint16_t>(iv);
        uint8_t params[15] = {static_cast<uint8_t>(legacy_iv),
                              static_cast<uint8_t>(legacy_iv >> 8),
                              static_cast<uint8_t>(legacy_iv),
                              static_cast<uint8_t>(legacy_iv >> 8),
                              0x00 /* ADV_IND */,
                              0x00 /* public */,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0x07 /* all channels */,
                              0x00};
        uint8_t adv[32] = {};
        adv[0] = static_cast<uint8_t>(data.size());
        std::memcpy(adv + 1, data.data(), data.size());
        uint8_t enable = 1;
        hci_command_ok(dd, 0x0006, params, sizeof params, "LE Set Advertising Parameters");
        hci_command_ok(dd, 0x0008, adv, sizeof adv, "LE Set Advertising Data");
        hci_command_ok(dd, 0x000A, &enable, 1, "LE Set Advertise Enable");
        hci_close_dev(dd);
    }

    // A controller that also speaks BR/EDR takes Secure Connections only with Secure Simple
    // Pairing on (the kernel answers Rejected otherwise); an LE-only one has no SSP setting, and
    // with BR/EDR switched off (a static address) the kernel refuses SSP and takes SC without it.
    void enable_secure_connections(const std::vector<uint8_t> &info)
    {
        const bool ssp_supported = info.size() >= 13 && (info[9] & 0x40);
        if (ssp_supported && !opt.static_addr)
            set_mode(op_set_ssp, 1, "Set Secure Simple Pairing");
        set_mode(op_set_secure_conn, 1, "Set Secure Connections");
    }

    // Nothing answers as this node any more: its advertising instance would outlive the process
    // (the kernel keeps re-enabling it), and a central that connects to it would wait for a
    // passkey that nobody enters.
    void go_quiet()
    {
        uint8_t all = 0;
        exchange(op_remove_advertising, std::span<const uint8_t>(&all, 1), "Remove Advertising");
        set_mode(op_set_powered, 0, "Set Powered off");
    }

    void setup()
    {
        mgmt = Fd(::socket(PF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, BTPROTO_HCI));
        if (mgmt.get() < 0)
            fail("management socket: " + std::string(std::strerror(errno)));
        sockaddr_hci sa{};
        sa.hci_family = AF_BLUETOOTH;
        sa.hci_dev = HCI_DEV_NONE;
        sa.hci_channel = HCI_CHANNEL_CONTROL;
        if (::bind(mgmt.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
            fail("management bind: " + std::string(std::strerror(errno)));

        auto info = request(op_read_info, {}, "Read Controller Information");
        if (info.size() < 6)
            fail("short controller information");
        std::memcpy(addr, info.data(), 6);

        if (opt.power_only || opt.pair || opt.scan_s) {
            // A BR/EDR-only controller (negative tests) is powered without LE.
            bool le_supported = info.size() >= 13 && (info[10] & 0x02);
            if (le_supported || !opt.power_only)
                set_mode(op_set_le, 1, "Set Low Energy");
            if (opt.pair) {
                if (opt.secure_conn)
                    enable_secure_connections(info);
                set_mode(op_set_bondable, 1, "Set Bondable");
                set_mode(op_set_io_capability, static_cast<uint8_t>(opt.io_cap),
                         "Set IO Capability");
            }
            set_mode(op_set_powered, 1, "Set Powered on");
            say("ready %s", addr_text(addr).c_str());
            if (opt.pair)
                pair_with(*opt.pair);
            if (opt.scan_s)
                scan();
            return;
        }
        // Instances of an earlier run on this controller would be advertised too. Removing
        // them needs a running controller (the kernel refuses the write with ENETDOWN).
        bool powered = info.size() >= 17 && (info[13] & 0x01);
        if (powered) {
            uint8_t all = 0;
            exchange(op_remove_advertising, std::span<const uint8_t>(&all, 1),
                     "Remove Advertising");
        }
        set_mode(op_set_powered, 0, "Set Powered off");
        // An LE-only controller then uses the static address instead of its public one; one
        // that also speaks BR/EDR does so only with BR/EDR switched off (which needs LE on).
        set_mode(op_set_le, 1, "Set Low Energy");
        if (opt.static_addr) {
            std::memcpy(addr, &*opt.static_addr, sizeof addr);
            request(op_set_static_address, addr, "Set Static Address");
            const bool bredr_supported = info.size() >= 13 && (info[9] & 0x80);
            if (bredr_supported)
                set_mode(op_set_bredr, 0, "Set BR/EDR off");
        } else if (info.size() >= 17) {
            // What a run with a static address left on the controller would go on shaping this
            // node with: the address as its identity (current settings: Static Address), and
            // BR/EDR switched off (the kernel then refuses Secure Simple Pairing).
            if (info[14] & 0x80) {
                const uint8_t none[6] = {};
                request(op_set_static_address, none, "Set Static Address (none)");
            }
            if ((info[9] & 0x80) && !(info[13] & 0x80))
                set_mode(op_set_bredr, 1, "Set BR/EDR on");
        }
        set_mode(op_set_connectable, 1, "Set Connectable");
        set_mode(op_set_bondable, 1, "Set Bondable");
        set_mode(op_set_io_capability, static_cast<uint8_t>(opt.io_cap), "Set IO Capability");
        if (opt.secure_conn)
            enable_secure_connections(info);
        set_adv_interval();
        const bool advertise_at_power_on =
            opt.advertise && !opt.raw_adv && !multi_defers_advertising() && !opt.advertise_at_us;
        if (advertise_at_power_on)
            add_advertising();
        // Listen before the controller powers on and advertises: a central that is already
        // waiting for this node (a pending 6LoWPAN connect) opens the channel at once.
        if (opt.listen) {
            listener = Fd(::socket(PF_BLUETOOTH, SOCK_SEQPACKET | SOCK_CLOEXEC, BTPROTO_L2CAP));
            if (listener.get() < 0)
                fail("L2CAP socket: " + std::string(std::strerror(errno)));
            sockaddr_l2 la{};
            la.l2_family = AF_BLUETOOTH;
            la.l2_psm = htobs(ipsp_psm);
            std::memcpy(&la.l2_bdaddr, addr, 6);
            la.l2_bdaddr_type = opt.static_addr ? BDADDR_LE_RANDOM : BDADDR_LE_PUBLIC;
            if (::bind(listener.get(), reinterpret_cast<sockaddr *>(&la), sizeof la) < 0)
                fail("L2CAP bind to PSM 0x23: " + std::string(std::strerror(errno)));
            uint16_t mtu = opt.mtu;
            if (::setsockopt(listener.get(), SOL_BLUETOOTH, BT_RCVMTU, &mtu, sizeof mtu) < 0)
                say("warning: BT_RCVMTU %u: %s", mtu, std::strerror(errno));
            // With deferred set-up the kernel answers a channel request only once the accepted
            // socket is first read.
            uint32_t defer = opt.defer_accept_ms > 0 ? 1 : 0;
            if (defer && ::setsockopt(listener.get(), SOL_BLUETOOTH, BT_DEFER_SETUP, &defer,
                                      sizeof defer) < 0)
                fail("BT_DEFER_SETUP: " + std::string(std::strerror(errno)));
            if (::listen(listener.get(), 4) < 0)
                fail("L2CAP listen: " + std::string(std::strerror(errno)));
        }
        set_mode(op_set_powered, 1, "Set Powered on");
        if (advertise_at_power_on)
            stamp_advertising();
        if (opt.advertise && opt.raw_adv)
            raw_advertise(*opt.raw_adv);

        say("ready %s", addr_text(addr).c_str());
        multi_start();
    }

    // An LE discovery through the management channel, as the daemon scans: prints each
    // distinct Device Found (the data as the kernel hands them over, whatever report kind the
    // controller sent), then stops the discovery again (one left running makes the next Busy).
    void scan()
    {
        const uint8_t type = discovery_le;
        auto [status, data] =
            exchange(op_start_discovery, std::span<const uint8_t>(&type, 1), "Start Discovery");
        if (status != 0) {
            char msg[64];
            std::snprintf(msg, sizeof msg, "Start Discovery failed: management status 0x%02x",
                          status);
            fail(msg);
        }
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(opt.scan_s);
        while (!stop_requested && std::chrono::steady_clock::now() < end) {
            pollfd p{mgmt.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) > 0)
                serve_mgmt_event();
        }
        exchange(op_stop_discovery, std::span<const uint8_t>(&type, 1), "Stop Discovery");
        say("scan-done");
    }

    // Plays the router's part of a pairing, to check a node set-up without the daemon.
    void pair_with(const bdaddr_t &peer)
    {
        uint8_t p[8];
        std::memcpy(p, &peer, 6);
        p[6] = 1;                                       // LE public
        p[7] = 1;                                       // Unpair Device: disconnect too
        exchange(op_unpair_device, p, "Unpair Device"); // a fresh start; "Not Paired" is fine
        p[7] = static_cast<uint8_t>(opt.io_cap);
        auto [status, data] = exchange(op_pair_device, p, "Pair Device", 30);
        say("pair-result %s status=0x%02x", addr_text(p).c_str(), status);
    }

    void accept_channel()
    {
        sockaddr_l2 peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            say("warning: accept: %s", std::strerror(errno));
            return;
        }
        std::string a = addr_text(reinterpret_cast<const uint8_t *>(&peer.l2_bdaddr));
        if (opt.defer_accept_ms > 0) {
            say("l2cap-request %s", a.c_str());
            deferred.push_back({fd, a,
                                std::chrono::steady_clock::now() +
                                    std::chrono::milliseconds(opt.defer_accept_ms)});
            return;
        }
        channel_up(fd, a);
    }

    void channel_up(int fd, const std::string &a)
    {
        channels[fd] = a;
        say("l2cap-connected %s", a.c_str());
        if (opt.leave_after_link) {
            // Advertising goes first, as in leave(): 6.12 turns it on again after the disconnect
            // that the power-off makes, as it closes the device, and the virtual controller then
            // goes on advertising for a node that is gone.
            remove_advertising();
            set_mode(op_set_powered, 0, "Set Powered off");
            say("left");
        }
    }

    void read_channel(int fd)
    {
        std::vector<uint8_t> buf(65536);
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            auto frame = std::span<const uint8_t>(buf.data(), static_cast<size_t>(n));
            say("ipv6-packet %s len=%zd data=%s", channels[fd].c_str(), n, hex(frame, 256).c_str());
            if (auto message = icmpv6_message(frame))
                icmpv6(fd, frame, *message);
            return;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        say("l2cap-disconnected %s", channels[fd].c_str());
        ::close(fd);
        channels.erase(fd);
    }

    // The first read of a deferred channel makes the kernel answer its request.
    void answer_deferred()
    {
        const auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < deferred.size();) {
            if (deferred[i].due > now) {
                ++i;
                continue;
            }
            uint8_t byte;
            ::recv(deferred[i].fd, &byte, sizeof byte, MSG_DONTWAIT);
            channel_up(deferred[i].fd, deferred[i].peer);
            deferred.erase(deferred.begin() + static_cast<long>(i));
        }
    }

    // The interface identifier the kernel gives a node: its address, most significant byte
    // first, with ff:fe in the middle (the universal/local bit as it is).
    void set_interface_identifier(ipv6_address &a) const
    {
        uint8_t iid[8] = {addr[5], addr[4], addr[3], 0xff, 0xfe, addr[2], addr[1], addr[0]};
        std::memcpy(a.data() + 8, iid, sizeof iid);
    }

    // A neighbour solicitation for one of our addresses (the link-local one, or the global one
    // once a router advertised its prefix) is answered as RFC 4861 says: solicited (S 1) and
    // to the solicitation's source, or, when that is the unspecified address (duplicate
    // address detection), unsolicited (S 0) to all nodes. Override set, with the target
    // link-layer address option: our Bluetooth address, most significant byte first, in 8 bytes.
    void answer_solicitation(int fd, std::span<const uint8_t> frame, std::span<const uint8_t> m)
    {
        ipv6_address target;
        std::memcpy(target.data(), m.data() + 8, target.size());
        ipv6_address link_local{0xfe, 0x80};
        set_interface_identifier(link_local);
        if (target != link_local && (!global || target != *global))
            return;
        bdaddr_t sender{};
        str2ba(channels[fd].c_str(), &sender);
        const auto source = ipv6_source(frame, sender);
        if (!source)
            return;
        const bool unspecified = *source == ipv6_address{};
        ipv6_address destination{0xff, 0x02};
        destination[15] = 1; // all nodes
        if (!unspecified)
            destination = *source;
        std::vector<uint8_t> na(32, 0);
        na[0] = icmpv6_neighbour_advertisement;
        na[4] = unspecified ? 0x20 : 0x60; // (solicited and) override
        std::memcpy(na.data() + 8, target.data(), 16);
        na[24] = 2; // target link-layer address, 8 bytes
        na[25] = 1;
        for (int i = 0; i < 6; ++i)
            na[26 + i] = addr[5 - i];
        send_frame(fd, ipv6_frame(target, destination, next_header_icmpv6, 255, na, 2));
        say("neighbour-advertisement %s", address_text(target).c_str());
    }

    void send_frame(int fd, const std::vector<uint8_t> &f)
    {
        if (::write(fd, f.data(), f.size()) != static_cast<ssize_t>(f.size()))
            say("warning: sending a frame: %s", std::strerror(errno));
    }

    void icmpv6(int fd, std::span<const uint8_t> frame, std::span<const uint8_t> m)
    {
        if (m.size() >= 16 && m[0] == icmpv6_router_advertisement) {
            for (size_t pos = 16; pos + 2 <= m.size() && m[pos + 1] != 0; pos += m[pos + 1] * 8u) {
                if (m[pos] != 3 || m[pos + 1] != 4 || pos + 32 > m.size())
                    continue; // not a prefix information option
                ipv6_address prefix{};
                std::memcpy(prefix.data(), m.data() + pos + 16, prefix.size());
                say("router-advertisement prefix=%s/%u", address_text(prefix).c_str(), m[pos + 2]);
                if (!global && m[pos + 2] == 64) {
                    global = prefix;
                    set_interface_identifier(*global);
                    say("address %s", address_text(*global).c_str());
                }
            }
            if (global && opt.udp_dest && !udp_sent)
                send_udp(fd);
        } else if (m.size() >= 24 && m[0] == icmpv6_neighbour_solicitation) {
            answer_solicitation(fd, frame, m);
        }
    }

    void send_udp(int fd)
    {
        ipv6_address dst;
        std::memcpy(dst.data(), &*opt.udp_dest, dst.size());
        std::vector<uint8_t> udp(8 + opt.udp_text.size(), 0);
        uint16_t port = opt.udp_port, length = static_cast<uint16_t>(udp.size());
        udp[0] = static_cast<uint8_t>(port >> 8); // source port: the same
        udp[1] = static_cast<uint8_t>(port);
        udp[2] = static_cast<uint8_t>(port >> 8);
        udp[3] = static_cast<uint8_t>(port);
        udp[4] = static_cast<uint8_t>(length >> 8);
        udp[5] = static_cast<uint8_t>(length);
        std::memcpy(udp.data() + 8, opt.udp_text.data(), opt.udp_text.size());
        send_frame(fd, ipv6_frame(*global, dst, next_header_udp, 64, udp, 6));
        udp_sent = true;
        say("udp-sent %s %s %u", address_text(*global).c_str(), address_text(dst).c_str(), port);
    }

    static int64_t realtime_us()
    {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
    }

    // --stamp-adv: when the controller was told to advertise. The kernel answers Add Advertising
    // and Set Powered once it has switched the controller's advertising on.
    void stamp_advertising() const
    {
        if (opt.stamp_adv)
            say("adv-on %lld", static_cast<long long>(realtime_us()));
    }

    // --repeat-adv: the virtual controller reports an advertiser to a scanner only when one of
    // them switches on (its advertising, the other's scan), where a real controller reports every
    // advertising event that the scanner hears: switching the advertising off and on again over
    // raw HCI, every repeat_adv_ms, stands in for those events. (A scan with the duplicate filter
    // on reports an advertiser once anyway; one without it, each time.) The kernel's advertising
    // set (instance 1, and so handle 1 when the controller has extended advertising) stays as it
    // is. Returns the milliseconds left until the next switch, or -1.
    Fd repeat_dd;
    std::chrono::steady_clock::time_point repeat_due{};
    int repeat_extended = -1; // whether the controller takes the extended commands; -1 unknown
    int repeat_advertising()
    {
        if (opt.repeat_adv_ms <= 0 || away || opt.advertise_at_us)
            return -1;
        const auto now = std::chrono::steady_clock::now();
        if (repeat_due == std::chrono::steady_clock::time_point{})
            repeat_due = now + std::chrono::milliseconds(opt.repeat_adv_ms);
        if (now < repeat_due)
            return static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(repeat_due - now).count() +
                1);
        repeat_due += std::chrono::milliseconds(opt.repeat_adv_ms);
        if (repeat_due < now) // fell behind (a loaded guest): no burst to catch up
            repeat_due = now + std::chrono::milliseconds(opt.repeat_adv_ms);
        if (repeat_dd.get() < 0) {
            repeat_dd = Fd(hci_open_dev(opt.index));
            if (repeat_dd.get() < 0)
                fail("hci_open_dev: " + std::string(std::strerror(errno)));
        }
        for (uint8_t enable : {uint8_t{0}, uint8_t{1}}) {
            // enable, one set: handle 1, no duration, no event limit
            uint8_t extended[6] = {enable, 0x01, 0x01, 0x00, 0x00, 0x00};
            if (repeat_extended != 0) {
                const int status = hci_command(repeat_dd.get(), 0x0039, extended, sizeof extended);
                if (repeat_extended < 0)
                    repeat_extended = status == 0 ? 1 : 0;
                if (repeat_extended == 1)
                    continue;
            }
            hci_command(repeat_dd.get(), 0x000A, &enable, 1);
        }
        return opt.repeat_adv_ms;
    }

    // --advertise-at: the first advertising starts at its moment. Returns how many milliseconds
    // are left (at most one tick), or -1 when nothing waits.
    int advertise_when_due()
    {
        if (!opt.advertise_at_us)
            return -1;
        const int64_t left_us = *opt.advertise_at_us - realtime_us();
        if (left_us > 0)
            return static_cast<int>(std::min<int64_t>((left_us + 999) / 1000, multi_tick_ms));
        opt.advertise_at_us.reset();
        use_mgmt();
        add_advertising();
        stamp_advertising();
        return -1;
    }

    void run()
    {
        while (!stop_requested) {
            answer_deferred();
            answer_late_passkeys();
            const int advertise_in_ms = advertise_when_due();
            const int repeat_in_ms = repeat_advertising();
            std::vector<pollfd> fds{{mgmt.get(), POLLIN, 0}};
            if (listener.get() >= 0)
                fds.push_back({listener.get(), POLLIN, 0});
            for (auto &[fd, a] : channels)
                fds.push_back({fd, POLLIN, 0});
            multi_poll_fds(fds);
            int timeout_ms = deferred.empty() && late_passkeys.empty() ? multi_tick_ms : 20;
            for (int due_ms : {advertise_in_ms, repeat_in_ms})
                if (due_ms >= 0)
                    timeout_ms = std::min(timeout_ms, due_ms);
            int n = ::poll(fds.data(), fds.size(), timeout_ms);
            if (n < 0 && errno != EINTR)
                fail("poll: " + std::string(std::strerror(errno)));
            for (auto &p : fds) {
                if (n <= 0 || !p.revents)
                    continue;
                if (multi_handle_fd(p.fd))
                    continue;
                if (p.fd == mgmt.get()) {
                    serve_mgmt_event();
                } else if (p.fd == listener.get()) {
                    accept_channel();
                } else {
                    read_channel(p.fd);
                }
            }
            multi_tick(); // after the descriptors above: it may close held ones
        }
        for (auto &[fd, a] : channels)
            ::close(fd);
        for (auto &d : deferred)
            ::close(d.fd);
        multi_close();
        if (opt.off_at_exit) {
            use_mgmt(); // closed while a spare or a linkable node does not need it
            go_quiet();
        }
        say("exit");
    }

    // ---- Several links at once (see links.h) ----
    // A node that is to be a router's m-th link holds m-1 links first (--hold), each to a
    // controller whose next handle is its own at that moment, and advertises only while its next
    // handle is the router's or it is linked to the router (--advertise-aligned), so that the
    // router links the nodes in the order their handles allow. A spare (--accept-holds) accepts
    // such links. SIGUSR1 makes a node leave (advertising removed, powered off, every link gone);
    // SIGUSR2 brings it back (powered on, its links held again in order, advertising as before).
    static constexpr int multi_tick_ms = 100;
    static constexpr int misaligned_ticks_to_pause = 3;

    std::vector<int> hold_targets; // controllers to hold a link to, in this order
    int align_with = -1;           // the router's controller
    std::optional<bdaddr_t> align_peer;
    bool accept_holds = false;
    Fd hold_listener;
    std::map<int, std::string> held; // held channels, opened or accepted, by descriptor
    bool gate_open = false;          // advertising under --advertise-aligned
    int misaligned_ticks = 0;
    bool was_linked_here = false;
    bool away = false;

    bool multi_defers_advertising() const { return align_with >= 0 || !hold_targets.empty(); }

    uint8_t own_type() const { return opt.static_addr ? BDADDR_LE_RANDOM : BDADDR_LE_PUBLIC; }

    bdaddr_t own_addr() const
    {
        bdaddr_t a;
        std::memcpy(&a, addr, sizeof a);
        return a;
    }

    void serve_mgmt_event()
    {
        std::vector<uint8_t> buf(65536 + 6);
        ssize_t r = ::read(mgmt.get(), buf.data(), buf.size());
        if (r >= 6)
            event(static_cast<uint16_t>(buf[0] | buf[1] << 8),
                  static_cast<uint16_t>(buf[2] | buf[3] << 8),
                  std::span<const uint8_t>(buf.data() + 6, static_cast<size_t>(r) - 6));
    }

    // Waits up to ms for fd to become writable (fd -1: just waits), serving management events.
    bool wait_writable(int fd, int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!stop_requested && std::chrono::steady_clock::now() < end) {
            pollfd p[2] = {{mgmt.get(), POLLIN, 0}, {fd, POLLOUT, 0}};
            int n = ::poll(p, fd >= 0 ? 2 : 1, 50);
            if (n <= 0)
                continue;
            if (p[0].revents)
                serve_mgmt_event();
            if (fd >= 0 && p[1].revents)
                return true;
        }
        return false;
    }

    void hold_link(int target)
    {
        auto peer = links::controller_address(target);
        if (!peer)
            fail("no controller hci" + std::to_string(target) + " to hold a link to");
        char text[18];
        ba2str(&*peer, text);
        while (!stop_requested) {
            if (!links::aligned(opt.index, target)) {
                wait_writable(-1, 50);
                continue;
            }
            int fd = links::hold_open(own_addr(), own_type(), *peer);
            if (fd < 0)
                fail("hold link to " + std::string(text) + ": " + std::strerror(errno));
            int err = wait_writable(fd, 30000) ? links::hold_result(fd) : ETIMEDOUT;
            if (err == 0) {
                held[fd] = text; // closed by multi_close or when the link is lost
                say("held %s", text);
                return;
            }
            ::close(fd);
            say("hold-failed %s: %s", text, std::strerror(err));
            wait_writable(-1, 500);
        }
    }

    void hold_links()
    {
        for (int target : hold_targets)
            hold_link(target);
        if (!hold_targets.empty())
            say("holds-done %zu", held.size());
    }

    void multi_start()
    {
        if (align_with >= 0) {
            align_peer = links::controller_address(align_with);
            if (!align_peer)
                fail("no controller hci" + std::to_string(align_with) + " to align with");
        }
        if (accept_holds) {
            hold_listener = Fd(links::hold_listen(own_addr(), own_type()));
            if (hold_listener.get() < 0)
                fail("listen for held links: " + std::string(std::strerror(errno)));
        }
        hold_links();
        if (!hold_targets.empty() && align_with < 0 && opt.advertise && !opt.raw_adv)
            add_advertising();
        // The kernel copies every management event (each Device Found of a discovery among them)
        // to every open management socket, and btmon logs each copy: with a dozen node tools
        // open btmon falls seconds behind. A spare answers no requests, and a node under
        // --advertise-aligned only those of its pairing (mgmt_while_needed), so they close their
        // sockets and open one when they need it; so does a node of a crowd (--close-mgmt).
        if (accept_holds || align_with >= 0 || opt.close_mgmt)
            mgmt.reset();
    }

    void use_mgmt()
    {
        if (mgmt.get() < 0)
            reopen_mgmt();
    }

    // A node under --advertise-aligned needs its management socket only from the moment it
    // advertises until its channel is up: for the pairing's passkey request (see multi_start on
    // why it closes it otherwise). Its connected and disconnected lines then show only meanwhile.
    void mgmt_while_needed()
    {
        if (align_with < 0 || opt.raw_adv)
            return;
        bool needed = !away && gate_open && channels.empty();
        if (needed)
            use_mgmt();
        else if (mgmt.get() >= 0)
            mgmt.reset();
    }

    void reopen_mgmt()
    {
        mgmt = Fd(::socket(PF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, BTPROTO_HCI));
        sockaddr_hci sa{};
        sa.hci_family = AF_BLUETOOTH;
        sa.hci_dev = HCI_DEV_NONE;
        sa.hci_channel = HCI_CHANNEL_CONTROL;
        if (mgmt.get() < 0 || ::bind(mgmt.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
            fail("management socket: " + std::string(std::strerror(errno)));
    }

    void remove_advertising()
    {
        uint8_t all = 0;
        exchange(op_remove_advertising, std::span<const uint8_t>(&all, 1), "Remove Advertising");
    }

    void leave()
    {
        use_mgmt();
        remove_advertising();
        set_mode(op_set_powered, 0, "Set Powered off");
        multi_close();
        gate_open = false;
        away = true;
        say("left");
    }

    void come_back()
    {
        use_mgmt();
        set_mode(op_set_powered, 1, "Set Powered on");
        away = false;
        hold_links();
        if (align_with < 0 && opt.advertise && !opt.raw_adv && !opt.advertise_at_us) {
            add_advertising();
            stamp_advertising();
        }
        say("back");
    }

    // Opens or pauses advertising as the node's handles and the router's allow. While the router
    // is making a connection (to this node: the kernel may scan for it for a second or more) or
    // taking one down, nothing changes; a short misalignment is the router's side of this node's
    // own link coming up before this side.
    void advertising_gate()
    {
        if (align_with < 0 || away || !opt.advertise || opt.raw_adv)
            return;
        auto router = links::handles_in_use(align_with);
        auto own = links::handles_in_use(opt.index);
        if (!router || !own)
            return;
        bool linked = links::has_peer(*router, own_addr()) || links::has_peer(*own, *align_peer);
        // Linked: the set of a Bluetooth 5 controller ended when the router connected (see
        // multi_handle_fd); started again, the linked node is seen as before.
        bool linked_here = links::has_peer(*own, *align_peer);
        if (linked_here && !was_linked_here && gate_open) {
            use_mgmt();
            remove_advertising();
            add_advertising();
        }
        was_linked_here = linked_here;
        if (!linked && !router->settled)
            return;
        if (linked || (own->settled && own->next_free == router->next_free)) {
            misaligned_ticks = 0;
            if (!gate_open) {
                use_mgmt();
                add_advertising();
                gate_open = true;
                say("advertising");
                stamp_advertising();
            }
        } else if (gate_open && ++misaligned_ticks >= misaligned_ticks_to_pause) {
            use_mgmt();
            remove_advertising();
            gate_open = false;
            say("advertising-paused");
        }
    }

    void multi_tick()
    {
        if (leave_requested) {
            leave_requested = 0;
            if (!away)
                leave();
        }
        if (return_requested) {
            return_requested = 0;
            if (away)
                come_back();
        }
        advertising_gate();
        mgmt_while_needed();
    }

    void multi_poll_fds(std::vector<pollfd> &fds) const
    {
        if (hold_listener.get() >= 0)
            fds.push_back({hold_listener.get(), POLLIN, 0});
        for (auto &[fd, a] : held)
            fds.push_back({fd, POLLIN, 0});
    }

    // True when fd is one of the held links' descriptors (then handled here).
    bool multi_handle_fd(int fd)
    {
        if (fd == hold_listener.get() && fd >= 0) {
            sockaddr_l2 peer{};
            socklen_t len = sizeof peer;
            int c = ::accept4(fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
            if (c < 0) {
                say("warning: accept held link: %s", std::strerror(errno));
                return true;
            }
            held[c] = addr_text(reinterpret_cast<const uint8_t *>(&peer.l2_bdaddr));
            say("hold-accepted %s", held[c].c_str());
            // A Bluetooth 5 controller ends its advertising set when a central connects, and
            // the kernel does not start it again: the next node could not find this spare.
            if (opt.advertise && !opt.raw_adv) {
                reopen_mgmt();
                remove_advertising();
                add_advertising();
                mgmt.reset();
            }
            return true;
        }
        auto it = held.find(fd);
        if (it == held.end())
            return false;
        uint8_t buf[64];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN)))
            return true;
        say("hold-lost %s", it->second.c_str());
        ::close(fd);
        held.erase(it);
        return true;
    }

    void multi_close()
    {
        for (auto &[fd, a] : held)
            ::close(fd);
        held.clear();
    }
};

[[noreturn]] void usage()
{
    std::fputs(
        "usage: quillon-node --index N [options]\n"
        "  --name NAME         manufacturer data: company identifier + NAME (network name)\n"
        "  --company ID        company identifier (default 0xFFFF)\n"
        "  --no-uuid           leave the IP Support Service UUID out\n"
        "  --raw-adv HEX       advertising data bytes as given (max 31), set over raw HCI\n"
        "  --no-adv            do not advertise\n"
        "  --io-cap N          IO capability (default 2, KeyboardOnly)\n"
        "  --passkey NNNNNN    answer passkey requests with this passkey\n"
        "  --reject            reject passkey and confirmation requests\n"
        "  --sc                enable LE Secure Connections (default: legacy pairing only)\n"
        "  --static-addr ADDR  use this static random address (two top bits set) as identity\n"
        "  --no-listen         no IPSP (PSM 0x23) listener\n"
        "  --leave-after-link  power the controller off once the IPSP channel is up (frees the\n"
        "                      router's one LE link in the bed for the next node)\n"
        "  --off-at-exit       on SIGTERM or SIGINT, stop advertising and power the controller\n"
        "                      off before exiting: nothing answers as this node any more\n"
        "  --passkey-delay MS  answer a passkey request MS milliseconds late (a slow node)\n"
        "  --defer-accept MS   answer an IPSP channel request MS milliseconds late (the\n"
        "                      router's link then shows in its listing that much later)\n"
        "  --mtu N             receive MTU of the IPSP channel (default 1280)\n"
        "  --send-udp ADDR PORT TEXT  once a router advertisement gave the node an address,\n"
        "                      send TEXT in a UDP datagram from it to [ADDR]:PORT\n"
        "  --adv-interval MS   advertising interval (default 100)\n"
        "  --advertise-at USEC start advertising at this moment (CLOCK_REALTIME microseconds,\n"
        "                      bash's EPOCHREALTIME without its dot; 0: once set up), not with\n"
        "                      the power-on\n"
        "  --stamp-adv         print adv-on USEC each time its advertising starts (after its\n"
        "                      set-up, at --advertise-at, when it comes back, when its gate "
        "opens)\n"
        "  --repeat-adv MS     switch its advertising off and on every MS milliseconds (raw HCI):\n"
        "                      the virtual controller reports an advertiser only as it starts,\n"
        "                      where a real one reports each advertising event\n"
        "  --close-mgmt        close the management socket once set up: the node answers no\n"
        "                      passkey and says nothing about its links (a crowd of advertisers;\n"
        "                      every open management socket gets every controller's events)\n"
        "  --hold I,J,...      before advertising, hold a link to controller hciI, then hciJ ...,\n"
        "                      each made once both sides' next handles are the same\n"
        "  --advertise-aligned R  advertise only while this controller's next handle is hciR's,\n"
        "                      or while hciR is linked to it\n"
        "  --accept-holds      accept held links (a spare controller for --hold)\n"
        "                      (any node: SIGUSR1 leaves, powered off; SIGUSR2 comes back)\n"
        "  --power-only        only power the controller on (LE enabled if supported), exit\n"
        "  --pair ADDR         play the router: power on, forget any key of ADDR, pair with\n"
        "                      it (answering passkey requests as above), print pair-result, exit\n"
        "  --scan SECONDS      play the router: power on, LE discovery through the management\n"
        "                      channel, print adv-report lines, scan-done, exit\n",
        stderr);
    std::exit(2);
}

long number(const char *text, long lo, long hi, int base = 0)
{
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, base);
    if (errno || !end || *end || v < lo || v > hi)
        usage();
    return v;
}

} // namespace

int main(int argc, char **argv)
{
    Node node;
    Options &o = node.opt;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto arg = [&]() -> const char * {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--index")
            o.index = static_cast<int>(number(arg(), 0, 0xfffe));
        else if (a == "--name")
            o.name = arg();
        else if (a == "--company")
            o.company = static_cast<uint16_t>(number(arg(), 0, 0xffff));
        else if (a == "--no-uuid")
            o.uuid = false;
        else if (a == "--raw-adv") {
            auto bytes = parse_hex(arg());
            if (!bytes || bytes->size() > adv_max)
                usage();
            o.raw_adv = *bytes;
        } else if (a == "--no-adv")
            o.advertise = false;
        else if (a == "--io-cap")
            o.io_cap = static_cast<int>(number(arg(), 0, 4));
        else if (a == "--passkey")
            o.passkey = static_cast<uint32_t>(number(arg(), 0, 999999, 10));
        else if (a == "--sc")
            o.secure_conn = true;
        else if (a == "--static-addr") {
            bdaddr_t static_addr;
            // A static random address has its two most significant bits set.
            if (str2ba(arg(), &static_addr) < 0 || (static_addr.b[5] & 0xC0) != 0xC0)
                usage();
            o.static_addr = static_addr;
        } else if (a == "--reject")
            o.reject = true;
        else if (a == "--power-only")
            o.power_only = true;
        else if (a == "--scan")
            o.scan_s = static_cast<int>(number(arg(), 1, 600));
        else if (a == "--pair") {
            bdaddr_t peer;
            if (str2ba(arg(), &peer) < 0)
                usage();
            o.pair = peer;
        } else if (a == "--no-listen")
            o.listen = false;
        else if (a == "--hold") {
            std::string_view list = arg();
            while (!list.empty()) {
                size_t comma = list.find(',');
                std::string item(list.substr(0, comma));
                node.hold_targets.push_back(static_cast<int>(number(item.c_str(), 0, 0xfffe)));
                list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
            }
        } else if (a == "--advertise-aligned")
            node.align_with = static_cast<int>(number(arg(), 0, 0xfffe));
        else if (a == "--accept-holds")
            node.accept_holds = true;
        else if (a == "--leave-after-link")
            o.leave_after_link = true;
        else if (a == "--off-at-exit")
            o.off_at_exit = true;
        else if (a == "--passkey-delay")
            o.passkey_delay_ms = static_cast<int>(number(arg(), 1, 60000));
        else if (a == "--defer-accept")
            o.defer_accept_ms = static_cast<int>(number(arg(), 1, 60000));
        else if (a == "--send-udp") {
            in6_addr dest;
            if (inet_pton(AF_INET6, arg(), &dest) != 1)
                usage();
            o.udp_dest = dest;
            o.udp_port = static_cast<uint16_t>(number(arg(), 1, 65535, 10));
            o.udp_text = arg();
        } else if (a == "--mtu")
            o.mtu = static_cast<uint16_t>(number(arg(), 23, 65535));
        else if (a == "--adv-interval")
            o.adv_interval_ms = static_cast<int>(number(arg(), 20, 10240));
        else if (a == "--advertise-at")
            o.advertise_at_us = number(arg(), 0, std::numeric_limits<long>::max(), 10);
        else if (a == "--stamp-adv")
            o.stamp_adv = true;
        else if (a == "--close-mgmt")
            o.close_mgmt = true;
        else if (a == "--repeat-adv")
            o.repeat_adv_ms = static_cast<int>(number(arg(), 20, 60000));
        else
            usage();
    }
    if (o.index < 0)
        usage();
    // A deferred start is one of the plain advertising's, made by the management channel.
    if (o.advertise_at_us && (!o.advertise || o.raw_adv || node.multi_defers_advertising()))
        usage();
    if (o.repeat_adv_ms && (!o.advertise || o.raw_adv || node.multi_defers_advertising()))
        usage();

    struct sigaction sa {
    };
    sa.sa_handler = on_signal; // no SA_RESTART: poll() returns and the loop ends
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction away {
    };
    away.sa_handler = on_leave_signal;
    sigaction(SIGUSR1, &away, nullptr);
    sigaction(SIGUSR2, &away, nullptr);

    node.setup();
    if (!o.power_only && !o.pair && !o.scan_s)
        node.run();
    return 0;
}
