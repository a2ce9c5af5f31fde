// SPDX-License-Identifier: GPL-2.0-or-later
#include "netdev/netdev.h"

#include <linux/netlink.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "settings/stop.h"

namespace
{

// The kernel sizes a dump's datagrams to the reader's buffer, from one page up to 32 KiB; a link
// message is a few hundred bytes to a few KiB.
constexpr std::size_t read_size = 16384;

// Rounds up to the next multiple of NLMSG_ALIGNTO, which is 4: 17 becomes 20 and 16 stays 16. The
// mask works because that number is a power of two. Attributes are padded to the same 4 bytes, so
// one function serves messages and attributes.
constexpr std::size_t align(std::size_t length)
{
    return (length + NLMSG_ALIGNTO - 1) & ~static_cast<std::size_t>(NLMSG_ALIGNTO - 1);
}

// A string attribute's text, up to its NUL and never past the attribute, cut to fit.
void copy_text(char (&to)[IFNAMSIZ], std::span<const uint8_t> payload)
{
    const auto *text = reinterpret_cast<const char *>(payload.data());
    // Both bounds matter: the first keeps the scan inside a payload that has no NUL, the second
    // leaves room for the NUL written below. An empty payload gives an empty string.
    const std::size_t length = std::min(strnlen(text, payload.size()), sizeof to - 1);
    std::memcpy(to, text, length);
    to[length] = '\0';
}

// Calls on_attribute(type, payload) for each whole attribute of a run of them, in order; one
// that is shorter than its own header or runs past the end ends the run. The type is given
// without the nested and byte-order flags.
template <typename Func> void for_each_attribute(std::span<const uint8_t> run, Func on_attribute)
{
    std::size_t pos = 0;
    while (pos + sizeof(rtattr) <= run.size()) {
        rtattr attribute;
        // Copied out instead of read through a cast pointer, so the run needs no particular
        // alignment in memory.
        std::memcpy(&attribute, run.data() + pos, sizeof attribute);
        // The loop condition keeps the subtraction from wrapping. The lower bound keeps the
        // payload length from wrapping too, and makes every round move forward: a length of 0
        // would otherwise repeat the same attribute for ever.
        if (attribute.rta_len < sizeof attribute || attribute.rta_len > run.size() - pos)
            return;
        on_attribute(static_cast<uint16_t>(attribute.rta_type & NLA_TYPE_MASK),
                     run.subspan(pos + sizeof attribute, attribute.rta_len - sizeof attribute));
        // The last attribute may lack its padding: with 7 bytes left and a length of 7, pos goes
        // to 8, past the end, and the loop condition stops there.
        pos += align(attribute.rta_len);
    }
}

void parse_link(std::span<const uint8_t> body, netdev_message &message)
{
    ifinfomsg info;
    // Overrides the link or removed kind that netdev_parse has already set, so that act_on ignores
    // a message without a usable interface index.
    if (body.size() < sizeof info) {
        message.what = netdev_message::kind::other;
        return;
    }
    std::memcpy(&info, body.data(), sizeof info);
    message.index = info.ifi_index;
    message.type = info.ifi_type;
    message.up = (info.ifi_flags & IFF_UP) != 0;
    // The cap keeps subspan() within the body, whatever padding follows the fixed part.
    const std::size_t attributes_at = std::min(align(sizeof info), body.size());
    for_each_attribute(
        body.subspan(attributes_at), [&](uint16_t type, std::span<const uint8_t> payload) {
            switch (type) {
            case IFLA_IFNAME:
                copy_text(message.name, payload);
                break;
            case IFLA_QDISC:
                copy_text(message.queue, payload);
                break;
            case IFLA_LINK: {
                uint32_t parent;
                // An attribute too short for an index is passed over, and parent keeps its 0.
                if (payload.size() >= sizeof parent) {
                    std::memcpy(&parent, payload.data(), sizeof parent);
                    message.parent = static_cast<int>(parent);
                }
                break;
            }
            case IFLA_LINKINFO:
                // The payload is itself a run of attributes, so the same walker goes one level
                // down. Only the kind directly inside it is taken.
                for_each_attribute(payload,
                                   [&](uint16_t info_type, std::span<const uint8_t> info_payload) {
                                       if (info_type == IFLA_INFO_KIND)
                                           copy_text(message.link_kind, info_payload);
                                   });
                break;
            default:
                break;
            }
        });
}

// A request: the header, then the body, then the attribute (if any), each aligned, the length
// filled in last.
template <typename Body>
netdev_request make_request(uint16_t type, uint16_t flags, uint32_t sequence, const Body &body,
                            uint16_t attribute_type = 0, std::string_view attribute_text = {})
{
    // The caller's body and text must fit the 64 bytes of the request. The larger of the two
    // requests made here takes 16 for the header, 20 for tcmsg and 12 for the attribute, 48 in
    // all; the dump takes 16 + 16 = 32.
    netdev_request request;
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    header.nlmsg_seq = sequence;
    std::size_t size = align(sizeof header);
    std::memcpy(request.bytes.data() + size, &body, sizeof body);
    size += align(sizeof body);
    if (attribute_type != 0) {
        // The length counts the attribute's header, the text and its NUL but no padding: for
        // "noqueue", 4 + 7 + 1 = 12.
        const rtattr attribute{
            static_cast<unsigned short>(sizeof(rtattr) + attribute_text.size() + 1),
            attribute_type};
        std::memcpy(request.bytes.data() + size, &attribute, sizeof attribute);
        std::memcpy(request.bytes.data() + size + sizeof attribute, attribute_text.data(),
                    attribute_text.size()); // the NUL: the buffer's own zeros
        size += align(attribute.rta_len);
    }
    header.nlmsg_len = static_cast<uint32_t>(size);
    std::memcpy(request.bytes.data(), &header, sizeof header);
    request.size = size;
    return request;
}

void send_request(netdev_watch &watch, const netdev_request &request)
{
    // Sent without an address: an unconnected netlink socket then sends to the kernel. A failure
    // is only reported, and the callers carry on as if the request had gone out.
    if (send(watch.socket.get(), request.bytes.data(), request.size, MSG_NOSIGNAL) < 0)
        std::fprintf(stderr, "Can't ask about the network interfaces: %s\n", std::strerror(errno));
}

void ask_for_every_interface(netdev_watch &watch)
{
    // Incremented before use, so numbering starts at 1 and leaves 0 to mark a free slot in
    // pending.
    send_request(watch, netdev_dump_request(++watch.sequence));
}

void act_on(const netdev_message &message, void *user_data)
{
    auto &watch = *static_cast<netdev_watch *>(user_data);
    int *const asked_end = watch.asked + netdev_watch_capacity;
    switch (message.what) {
    case netdev_message::kind::link: {
        // One interface can be announced many times, by dumps and by each change; the search in
        // asked lets only the first announcement that qualifies lead to a request.
        if (!netdev_needs_noqueue(message) ||
            std::find(watch.asked, asked_end, message.index) != asked_end)
            return;
        // Both tables are rings: the cursor goes from 7 back to 0 and overwrites what is there.
        // Losing an entry of asked means that interface can be asked again; losing one of pending
        // means its refusal goes unreported.
        watch.asked[watch.next_asked] = message.index;
        watch.next_asked = (watch.next_asked + 1) % netdev_watch_capacity;
        auto &request = watch.pending[watch.next_pending];
        watch.next_pending = (watch.next_pending + 1) % netdev_watch_capacity;
        // The same number goes into the slot and into the request, since the answer carries
        // nothing else that act_on uses to find the interface's name.
        request.sequence = ++watch.sequence;
        std::memcpy(request.name, message.name, sizeof request.name);
        send_request(watch, netdev_noqueue_request(message.index, request.sequence));
        return;
    }
    case netdev_message::kind::removed:
        // Forgetting the index lets a later interface that gets the same number be asked afresh.
        // The cursor stays where it is, so the freed slot is filled when the ring comes round to
        // it.
        std::replace(watch.asked, asked_end, message.index, 0);
        return;
    case netdev_message::kind::answer:
        for (auto &request : watch.pending) {
            // The test for 0 keeps a message with sequence 0 from matching the free slots.
            if (request.sequence == 0 || request.sequence != message.sequence)
                continue;
            // Success is answered too, because the request sets NLM_F_ACK; it prints nothing but
            // frees the slot just as a refusal does. The error is a negative errno, hence the sign
            // change.
            if (message.error != 0)
                std::fprintf(stderr, "Can't make %s send without a queue: %s\n", request.name,
                             std::strerror(-message.error));
            request.sequence = 0;
        }
        return;
    case netdev_message::kind::done:
    case netdev_message::kind::other:
        return;
    }
}

int remaining_ms(const timespec &deadline)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Rounded up: the pause never ends before its time. The nanoseconds are divided apart from
    // the seconds, in a long: a 64-bit division on a 32-bit router CPU is a library call, which
    // zig's musl build takes from a runtime that it links whole (some 75 KB of math routines).
    const long ns = deadline.tv_nsec - now.tv_nsec;
    // With the deadline at 5.2 s and the clock at 4.9 s, the seconds give 1000 and ns is
    // -700000000, which gives -700: 300 ms remain. Division truncates towards zero, which already
    // rounds a negative part up; a positive part needs the added 999999, so 1 ns counts as 1 ms.
    const long long ms = static_cast<long long>(deadline.tv_sec - now.tv_sec) * 1000 +
                         (ns > 0 ? (ns + 999999) / 1000000 : ns / 1000000);
    // A deadline that has passed gives 0, never a negative number, which poll() would take as no
    // time limit.
    return ms <= 0 ? 0 : static_cast<int>(ms);
}

} // namespace

void netdev_parse(std::span<const uint8_t> datagram, netdev_message_func on_message,
                  void *user_data)
{
    std::size_t pos = 0;
    while (pos + sizeof(nlmsghdr) <= datagram.size()) {
        nlmsghdr header;
        std::memcpy(&header, datagram.data() + pos, sizeof header);
        // The same guard as for attributes: a length below the header's size could stop pos from
        // advancing, and one past the datagram would read beyond it.
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size() - pos)
            return;
        const std::size_t body_at = std::min<std::size_t>(align(sizeof header), header.nlmsg_len);
        const auto body = datagram.subspan(pos + body_at, header.nlmsg_len - body_at);
        // Made anew for each message, so that no name, parent or kind is left over from the one
        // before.
        netdev_message message;
        message.sequence = header.nlmsg_seq;
        switch (header.nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
            message.what = header.nlmsg_type == RTM_NEWLINK ? netdev_message::kind::link
                                                            : netdev_message::kind::removed;
            parse_link(body, message);
            break;
        case NLMSG_ERROR:
            // The error code comes first in the body. Without room for it the message stays of
            // kind other and is not mistaken for a success.
            if (body.size() >= sizeof message.error) {
                message.what = netdev_message::kind::answer;
                std::memcpy(&message.error, body.data(), sizeof message.error);
            }
            break;
        case NLMSG_DONE:
            message.what = netdev_message::kind::done;
            break;
        default:
            break;
        }
        on_message(message, user_data);
        pos += align(header.nlmsg_len);
    }
}

bool netdev_needs_noqueue(const netdev_message &link)
{
    // An interface that is down has the placeholder discipline noop until it comes up.
    const std::string_view queue = link.queue;
    const bool bluetooth =
        link.type == netdev_type_6lowpan && link.parent == 0 && link.link_kind[0] == '\0';
    // The kind is tested because parse_link fills the same fields for a removed interface. Once
    // the replacement has worked, link messages name noqueue and this turns false.
    return link.what == netdev_message::kind::link && bluetooth && link.up && !queue.empty() &&
           queue != "noqueue" && queue != "noop";
}

netdev_request netdev_dump_request(uint32_t sequence)
{
    // All zero: no family and no index, so the dump is not narrowed to one interface.
    const ifinfomsg any{};
    return make_request(RTM_GETLINK, NLM_F_DUMP, sequence, any);
}

netdev_request netdev_noqueue_request(int index, uint32_t sequence)
{
    tcmsg queue{};
    queue.tcm_family = AF_UNSPEC;
    queue.tcm_ifindex = index;
    queue.tcm_parent = TC_H_ROOT;
    // Create and replace together put noqueue at the root whether or not a discipline can be
    // replaced there.
    return make_request(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK, sequence, queue,
                        TCA_KIND, "noqueue");
}

bool netdev_watch_open(netdev_watch &watch)
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // The group is joined in bind(), before the dump is requested, so an interface that changes
    // between the two is still heard of.
    address.nl_groups = RTMGRP_LINK;
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0) {
        // Printed before close(), which may change errno.
        std::fprintf(stderr, "Can't watch the network interfaces: %s\n", std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    watch.socket.reset(fd);
    ask_for_every_interface(watch);
    // The kernel answers the first part of a dump while it takes the request.
    netdev_watch_read(watch);
    return true;
}

void netdev_watch_read(netdev_watch &watch)
{
    alignas(nlmsghdr) uint8_t buffer[read_size];
    while (watch.socket.get() >= 0) {
        const ssize_t n = recv(watch.socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        // The kernel has dropped messages but the socket still works. A fresh dump gives the
        // present state of every interface, and asked keeps those already handled from being asked
        // twice.
        if (n < 0 && errno == ENOBUFS) {
            ask_for_every_interface(watch);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            // Nothing more will come: the daemon goes on without the watch.
            std::fprintf(stderr, "Can't watch the network interfaces: %s\n",
                         n < 0 ? std::strerror(errno) : "the socket was closed");
            // With the socket gone, later calls return at once and netdev_pause becomes a plain
            // wait.
            watch.socket.reset();
            return;
        }
        // act_on may send requests on this same socket while the datagram is parsed; their answers
        // are picked up by a later round of this loop or a later call.
        netdev_parse(std::span<const uint8_t>(buffer, static_cast<std::size_t>(n)), act_on, &watch);
    }
}

int netdev_pause(netdev_watch &watch, int timeout_ms)
{
    // A fixed point on the monotonic clock, so that neither arriving messages nor a change of the
    // system time stretches the pause.
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += (timeout_ms % 1000) * 1000000L;
    // Carries a full second: 1500 ms from x.7 s gives 1200000000 ns, which becomes one more second
    // and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        ++deadline.tv_sec;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        // Built again in each round, because netdev_watch_read may have closed the socket in the
        // one before.
        pollfd readable{watch.socket.get(), POLLIN, 0};
        const bool watching = watch.socket.get() >= 0;
        const int result = poll_unless_stopped(watching ? &readable : nullptr, watching ? 1 : 0,
                                               remaining_ms(deadline));
        if (result <= 0)
            return result;
        // Empties the socket; anything left unread would make the next poll return immediately.
        netdev_watch_read(watch);
    }
}
