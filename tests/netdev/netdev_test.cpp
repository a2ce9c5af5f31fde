// SPDX-License-Identifier: GPL-2.0-or-later
// The interfaces' watch against a scripted kernel. The test binary stands in for the platform:
// its socket() hands out one end of a socketpair for the route netlink socket (the test plays
// the kernel on the other end, with the first part of a dump already queued, as the kernel
// answers it while it takes the request), its bind() records the address, and its recv() can
// report lost messages once.
#include "netdev/netdev.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "settings/settings.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace
{

using bytes = std::vector<uint8_t>;

int netlink_fd = -1; // the daemon's end
int kernel_fd = -1;  // the test's end
// An errno value that the next netlink socket() fails with, or 0 to let it succeed.
int socket_failure = 0;
struct {
    int domain, type, protocol;
} socket_args;
sockaddr_nl bind_address;
// They are written before socket() returns, so they can be read before the daemon has sent a
// request.
std::vector<bytes> first_answers; // queued as the socket is made
// It clears itself when used, so the read after the failed one gets real data again.
bool lose_messages = false;       // the next recv() reports ENOBUFS

} // namespace

// Defining the C library's name in the test binary makes the daemon's calls land here. Other
// domains go to the kernel by a raw system call, since calling socket() from here would only come
// back to this function.
extern "C" int socket(int domain, int type, int protocol) noexcept
{
    if (domain != AF_NETLINK)
        return static_cast<int>(syscall(SYS_socket, domain, type, protocol));
    // Recorded before the failure check, so the arguments are known even when the call is made to
    // fail.
    socket_args = {domain, type, protocol};
    if (socket_failure != 0) {
        errno = socket_failure;
        return -1;
    }
    int fds[2];
    // A sequenced-packet pair keeps message boundaries, so one write() is one recv(), as with
    // netlink datagrams, and closing one end reads as end of file on the other. The daemon's
    // non-blocking and close-on-exec flags are carried over and apply to both ends.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | (type & (SOCK_NONBLOCK | SOCK_CLOEXEC)), 0, fds) < 0)
        return -1;
    netlink_fd = fds[0];
    kernel_fd = fds[1];
    for (const auto &datagram : first_answers)
        if (write(kernel_fd, datagram.data(), datagram.size()) < 0)
            return -1;
    return fds[0];
}

// The netlink socket is really a Unix one, which would refuse a netlink address, so the address is
// only kept for the test to look at and success is returned.
extern "C" int bind(int fd, const sockaddr *address, socklen_t length) noexcept
{
    if (fd != netlink_fd)
        return static_cast<int>(syscall(SYS_bind, fd, address, length));
    // The smaller size bounds the copy: neither more than the caller gave is read nor more than a
    // sockaddr_nl is written.
    std::memcpy(&bind_address, address, std::min<size_t>(length, sizeof bind_address));
    return 0;
}

// The test's own reads come through here too, but on kernel_fd, so they never use up the scripted
// loss. A recvfrom with null address arguments does what recv does.
extern "C" ssize_t recv(int fd, void *buffer, size_t size, int flags)
{
    if (fd == netlink_fd && lose_messages) {
        lose_messages = false;
        errno = ENOBUFS;
        return -1;
    }
    return static_cast<ssize_t>(syscall(SYS_recvfrom, fd, buffer, size, flags, nullptr, nullptr));
}

namespace
{

constexpr uint16_t ethernet = 1, loopback = 772, ieee802154 = 804;

// Appends the data, then zero bytes up to the next multiple of 4, as netlink aligns its parts: 13
// bytes on an aligned message take 16. The padding counts from the start of the vector, so a part
// built separately must later be placed at an aligned offset.
void append(bytes &message, const void *data, size_t size)
{
    const auto *p = static_cast<const uint8_t *>(data);
    message.insert(message.end(), p, p + size);
    message.resize((message.size() + 3) & ~size_t{3});
}

// The attribute's length counts its 4-byte header and the text's NUL but not the padding after it.
// For "fq_codel" it says 4 + 8 + 1 = 13, while the message grows by 16.
void attribute(bytes &message, uint16_t type, const std::string &text)
{
    const rtattr header{static_cast<unsigned short>(sizeof(rtattr) + text.size() + 1), type};
    append(message, &header, sizeof header);
    append(message, text.c_str(), text.size() + 1);
}

// The length in the header is taken from the body as given, so a body made with append() has its
// padding counted and the next message in a datagram starts aligned. Flags and port stay zero.
bytes with_header(uint16_t type, uint32_t sequence, const bytes &body)
{
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(sizeof header + body.size());
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    bytes message;
    append(message, &header, sizeof header);
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

// A link message as the kernel sends it: ifinfomsg, then the name and the queueing discipline
// (left out when empty) among other attributes.
bytes link(int index, const std::string &name, uint16_t type, bool up, const std::string &queue,
           uint16_t message_type = RTM_NEWLINK, uint32_t sequence = 0)
{
    ifinfomsg info{};
    info.ifi_index = index;
    info.ifi_type = type;
    // Up means both flags here, and down means neither; no case has an interface up without
    // running.
    info.ifi_flags = up ? IFF_UP | IFF_RUNNING : 0;
    bytes body;
    append(body, &info, sizeof info);
    attribute(body, IFLA_IFNAME, name);
    // The MTU stands between the name and the discipline, so the parser has to step over it to
    // reach the queue.
    const uint32_t mtu = 1280;
    const rtattr mtu_header{static_cast<unsigned short>(sizeof(rtattr) + sizeof mtu), IFLA_MTU};
    append(body, &mtu_header, sizeof mtu_header);
    append(body, &mtu, sizeof mtu);
    if (!queue.empty())
        attribute(body, IFLA_QDISC, queue);
    return with_header(message_type, sequence, body);
}

// Attributes that the kernel adds for an interface made on another through route netlink.
bytes parent_link(int index)
{
    const uint32_t value = static_cast<uint32_t>(index);
    const rtattr header{static_cast<unsigned short>(sizeof(rtattr) + sizeof value), IFLA_LINK};
    bytes b;
    append(b, &header, sizeof header);
    append(b, &value, sizeof value);
    return b;
}

// IFLA_LINKINFO with the kind of the interface's own link operations and, for a member of a
// master such as a VRF, the master's kind (either left out when empty).
bytes link_info(const std::string &kind, const std::string &master_kind = "")
{
    bytes inner;
    if (!kind.empty())
        attribute(inner, IFLA_INFO_KIND, kind);
    if (!master_kind.empty())
        attribute(inner, IFLA_INFO_SLAVE_KIND, master_kind);
    const rtattr header{static_cast<unsigned short>(sizeof(rtattr) + inner.size()), IFLA_LINKINFO};
    bytes b;
    append(b, &header, sizeof header);
    b.insert(b.end(), inner.begin(), inner.end());
    return b;
}

// A message with more attributes at its end, its length made good.
bytes with_attributes(bytes message, std::initializer_list<bytes> attributes)
{
    for (const auto &a : attributes)
        message.insert(message.end(), a.begin(), a.end());
    const auto length = static_cast<uint32_t>(message.size());
    std::memcpy(message.data(), &length, sizeof length);
    return message;
}

// An IEEE 802.15.4 6LoWPAN interface as the kernel reports it: made on its wpan interface
// (`ip link add link wpan0 name lowpan0 type lowpan`), of the same link type as bt0.
bytes lowpan_802154(int index, const std::string &name, bool up, const std::string &queue,
                    int wpan_index, uint16_t message_type = RTM_NEWLINK, uint32_t sequence = 0)
{
    return with_attributes(
        link(index, name, netdev_type_6lowpan, up, queue, message_type, sequence),
        {link_info("lowpan"), parent_link(wpan_index)});
}

// An error of 0 is the kernel's acknowledgement and a negative errno is a refusal. The copy of the
// request's header inside the body stays zero, so only the outer sequence number says which
// request is answered.
bytes answer(uint32_t sequence, int error)
{
    nlmsgerr body{};
    body.error = error;
    bytes b;
    append(b, &body, sizeof body);
    return with_header(NLMSG_ERROR, sequence, b);
}

bytes done(uint32_t sequence)
{
    const int zero = 0;
    bytes b;
    append(b, &zero, sizeof zero);
    return with_header(NLMSG_DONE, sequence, b);
}

// No padding is added between the messages, so each must already be a multiple of 4 bytes long for
// the next to start where a parser looks for it.
bytes joined(std::initializer_list<bytes> messages)
{
    bytes all;
    for (const auto &m : messages)
        all.insert(all.end(), m.begin(), m.end());
    return all;
}

// --- the parser ---

std::vector<netdev_message> parse(const bytes &datagram)
{
    std::vector<netdev_message> messages;
    netdev_parse(
        datagram,
        [](const netdev_message &m, void *all) {
            // The lambda captures nothing, so it can be passed as a plain function pointer, and
            // the list travels through the void pointer. Tests read the collected messages after
            // the datagram is gone, so a message must hold its own name and queue.
            static_cast<std::vector<netdev_message> *>(all)->push_back(m);
        },
        &messages);
    return messages;
}

bytes as_bytes(const netdev_request &request)
{
    return bytes(request.view().begin(), request.view().end());
}

struct parse_case {
    const char *name;
    bytes datagram;
    int index;
    std::string queue;
    int parent;
    std::string link_kind;
    bool needs_noqueue;
};

TEST(netdev, link_messages_and_their_verdict)
{
    const bytes bt0 = link(4, "bt0", netdev_type_6lowpan, true, "fq_codel");
    const parse_case cases[] = {
        {"bt0 up with the default queue", bt0, 4, "fq_codel", 0, "", true},
        {"bt0 up with pfifo_fast", link(4, "bt0", netdev_type_6lowpan, true, "pfifo_fast"), 4,
         "pfifo_fast", 0, "", true},
        {"bt0 already without a queue", link(4, "bt0", netdev_type_6lowpan, true, "noqueue"), 4,
         "noqueue", 0, "", false},
        {"bt0 registered, not up yet", link(4, "bt0", netdev_type_6lowpan, false, "noop"), 4,
         "noop", 0, "", false},
        {"bt0 up, no discipline named", link(4, "bt0", netdev_type_6lowpan, true, ""), 4, "", 0, "",
         false},
        // A member of a VRF: the kernel adds IFLA_LINKINFO naming only the master's kind.
        {"bt0 in a VRF", with_attributes(bt0, {link_info("", "vrf")}), 4, "fq_codel", 0, "", true},
        // IFLA_LINK 0 is the kernel's "made on no interface".
        {"bt0 naming no parent", with_attributes(bt0, {parent_link(0)}), 4, "fq_codel", 0, "",
         true},
        {"an 802.15.4 lowpan0 with the administrator's pfifo",
         lowpan_802154(6, "lowpan0", true, "pfifo", 3), 6, "pfifo", 3, "lowpan", false},
        {"an 802.15.4 lowpan0 with pfifo_fast", lowpan_802154(6, "lowpan0", true, "pfifo_fast", 3),
         6, "pfifo_fast", 3, "lowpan", false},
        {"an 802.15.4 lowpan0 as its driver makes it",
         lowpan_802154(6, "lowpan0", true, "noqueue", 3), 6, "noqueue", 3, "lowpan", false},
        // Each attribute alone is enough to leave the interface alone.
        {"a 6LoWPAN interface on a parent", with_attributes(bt0, {parent_link(3)}), 4, "fq_codel",
         3, "", false},
        {"a 6LoWPAN interface with link operations", with_attributes(bt0, {link_info("lowpan")}), 4,
         "fq_codel", 0, "lowpan", false},
        {"a kind cut to fit", with_attributes(bt0, {link_info("a-very-long-kind-name")}), 4,
         "fq_codel", 0, "a-very-long-kin", false},
        {"an Ethernet interface", link(2, "eth0", ethernet, true, "fq_codel"), 2, "fq_codel", 0, "",
         false},
        {"a VLAN on eth0",
         with_attributes(link(8, "eth0.5", ethernet, true, "noqueue"),
                         {link_info("vlan"), parent_link(2)}),
         8, "noqueue", 2, "vlan", false},
        {"the loopback", link(1, "lo", loopback, true, "noqueue"), 1, "noqueue", 0, "", false},
        {"bt0 removed", link(4, "bt0", netdev_type_6lowpan, true, "fq_codel", RTM_DELLINK), 4,
         "fq_codel", 0, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto messages = parse(c.datagram);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].index, c.index);
        EXPECT_EQ(std::string(messages[0].queue), c.queue);
        EXPECT_EQ(messages[0].parent, c.parent);
        EXPECT_EQ(std::string(messages[0].link_kind), c.link_kind);
        EXPECT_EQ(netdev_needs_noqueue(messages[0]), c.needs_noqueue);
    }
    const auto parsed = parse(bt0);
    EXPECT_EQ(parsed[0].what, netdev_message::kind::link);
    EXPECT_STREQ(parsed[0].name, "bt0");
    EXPECT_EQ(parsed[0].type, netdev_type_6lowpan);
    EXPECT_TRUE(parsed[0].up);
}

// The two links and the end of the dump share sequence 7, while the answers carry 8 and 9, so a
// mixed-up order or a sequence taken from the wrong header would show.
TEST(netdev, a_datagram_of_several_messages_in_order)
{
    const auto messages =
        parse(joined({link(1, "lo", loopback, true, "noqueue", RTM_NEWLINK, 7),
                      link(4, "bt0", netdev_type_6lowpan, true, "fq_codel", RTM_NEWLINK, 7),
                      done(7), answer(8, -EPERM), answer(9, 0)}));
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_STREQ(messages[0].name, "lo");
    EXPECT_STREQ(messages[1].name, "bt0");
    EXPECT_EQ(messages[1].sequence, 7u);
    EXPECT_EQ(messages[2].what, netdev_message::kind::done);
    EXPECT_EQ(messages[3].what, netdev_message::kind::answer);
    EXPECT_EQ(messages[3].sequence, 8u);
    EXPECT_EQ(messages[3].error, -EPERM);
    EXPECT_EQ(messages[4].error, 0);
}

TEST(netdev, damaged_messages_end_the_list_or_are_passed_over)
{
    const bytes bt0 = link(4, "bt0", netdev_type_6lowpan, true, "fq_codel");
    // Cut short: the header names more than there is.
    bytes cut(bt0.begin(), bt0.end() - 4);
    EXPECT_THAT(parse(cut), IsEmpty());
    // Less than a header.
    EXPECT_THAT(parse(bytes(bt0.begin(), bt0.begin() + 10)), IsEmpty());
    // A length shorter than the header itself ends the list after the messages before it.
    bytes zero_length = bt0;
    std::memset(zero_length.data(), 0, 4);
    EXPECT_EQ(parse(joined({bt0, zero_length})).size(), 1u);
    // A link message too short for its ifinfomsg is no link.
    const auto stub = parse(with_header(RTM_NEWLINK, 0, bytes(8, 0)));
    ASSERT_EQ(stub.size(), 1u);
    EXPECT_EQ(stub[0].what, netdev_message::kind::other);
    // An attribute that runs past its message ends the attributes, not the message.
    bytes long_attribute = bt0;
    const size_t first_attribute = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));
    const unsigned short too_long = 0x7ff0;
    std::memcpy(long_attribute.data() + first_attribute, &too_long, sizeof too_long);
    const auto nameless = parse(long_attribute);
    ASSERT_EQ(nameless.size(), 1u);
    EXPECT_EQ(nameless[0].index, 4);
    EXPECT_STREQ(nameless[0].name, "");
    EXPECT_FALSE(netdev_needs_noqueue(nameless[0]));
    // A name without its NUL stops at the attribute's end.
    bytes unterminated = bt0;
    unterminated[first_attribute + 4 + 3] = 'X';
    EXPECT_STREQ(parse(unterminated)[0].name, "bt0X");
    // Inside IFLA_LINKINFO an attribute that runs past the nest ends the nest only: the
    // attributes after it are still read.
    bytes info = link_info("lowpan");
    const unsigned short past_the_nest = 64;
    std::memcpy(info.data() + sizeof(rtattr), &past_the_nest, sizeof past_the_nest);
    const auto bad_nest = parse(with_attributes(bt0, {info, parent_link(3)}));
    ASSERT_EQ(bad_nest.size(), 1u);
    EXPECT_STREQ(bad_nest[0].link_kind, "");
    EXPECT_EQ(bad_nest[0].parent, 3);
    // An IFLA_LINK too short for its number names no parent.
    const rtattr short_link{static_cast<unsigned short>(sizeof(rtattr) + 2), IFLA_LINK};
    bytes stub_link(sizeof short_link + 4, 0xff);
    std::memcpy(stub_link.data(), &short_link, sizeof short_link);
    EXPECT_EQ(parse(with_attributes(bt0, {stub_link}))[0].parent, 0);
}

// --- the requests ---

template <typename T> T body_of(const bytes &message)
{
    // Copied out because a byte vector gives no promise of alignment for T. The size isn't
    // checked: the message must hold at least the header and a whole T.
    T body;
    std::memcpy(&body, message.data() + NLMSG_HDRLEN, sizeof body);
    return body;
}

// The message must be at least 16 bytes long, which isn't checked here.
nlmsghdr header_of(const bytes &message)
{
    nlmsghdr header;
    std::memcpy(&header, message.data(), sizeof header);
    return header;
}

TEST(netdev, the_requests)
{
    const bytes dump = as_bytes(netdev_dump_request(3));
    ASSERT_EQ(dump.size(), NLMSG_HDRLEN + sizeof(ifinfomsg));
    EXPECT_EQ(header_of(dump).nlmsg_len, dump.size());
    EXPECT_EQ(header_of(dump).nlmsg_type, RTM_GETLINK);
    EXPECT_EQ(header_of(dump).nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(header_of(dump).nlmsg_seq, 3u);

    const bytes replace = as_bytes(netdev_noqueue_request(4, 5));
    // The tcmsg takes 20 bytes, so the attribute starts at 36. "noqueue" with its NUL is 8 bytes
    // and the attribute header 4, which makes the request 48 bytes long.
    const size_t attribute_at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(tcmsg));
    ASSERT_EQ(replace.size(), attribute_at + RTA_SPACE(sizeof "noqueue"));
    EXPECT_EQ(header_of(replace).nlmsg_len, replace.size());
    EXPECT_EQ(header_of(replace).nlmsg_type, RTM_NEWQDISC);
    // Create and replace together put the discipline in place whether or not the root has one
    // already. The acknowledgement flag makes the kernel answer a success too, not only a failure.
    EXPECT_EQ(header_of(replace).nlmsg_flags,
              NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK);
    EXPECT_EQ(header_of(replace).nlmsg_seq, 5u);
    const auto queue = body_of<tcmsg>(replace);
    EXPECT_EQ(queue.tcm_family, AF_UNSPEC);
    EXPECT_EQ(queue.tcm_ifindex, 4);
    EXPECT_EQ(queue.tcm_parent, TC_H_ROOT);
    EXPECT_EQ(queue.tcm_handle, 0u);
    rtattr kind;
    std::memcpy(&kind, replace.data() + attribute_at, sizeof kind);
    EXPECT_EQ(kind.rta_type, TCA_KIND);
    EXPECT_EQ(kind.rta_len, RTA_LENGTH(sizeof "noqueue"));
    // Reading it as a C string also checks that the NUL is sent along.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(replace.data() + attribute_at + 4)),
              "noqueue");
}

// --- the watch ---

// Every request the daemon sent that the kernel has not read yet.
std::vector<bytes> requests()
{
    std::vector<bytes> all;
    bytes buffer(65536);
    for (;;) {
        // Without waiting, an empty queue gives -1 and a closed peer gives 0, and either ends the
        // loop. Reading removes the requests, so tests also call this just to discard the opening
        // dump request.
        const ssize_t n = ::recv(kernel_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0)
            return all;
        all.emplace_back(buffer.begin(), buffer.begin() + n);
    }
}

// It returns void because ASSERT_EQ needs that; a failed write ends this helper but not the test
// that called it.
void kernel_sends(const bytes &datagram)
{
    ASSERT_EQ(write(kernel_fd, datagram.data(), datagram.size()),
              static_cast<ssize_t>(datagram.size()));
}

// The interface index a queue request is for, or 0 for any other request.
int noqueue_for(const bytes &request)
{
    if (header_of(request).nlmsg_type != RTM_NEWQDISC)
        return 0;
    return body_of<tcmsg>(request).tcm_ifindex;
}

// Other requests stay in the list as 0, so an unexpected one makes a comparison fail instead of
// going unseen.
std::vector<int> noqueue_requests()
{
    std::vector<int> indexes;
    for (const auto &r : requests())
        indexes.push_back(noqueue_for(r));
    return indexes;
}

class netdev_watch_test : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        socket_failure = 0;
        first_answers.clear();
        lose_messages = false;
        stop_signal = 0;
    }
    void TearDown() override
    {
        if (kernel_fd >= 0)
            close(kernel_fd);
        // Reset so that a later descriptor that happens to get the same number is not taken for
        // the netlink socket.
        kernel_fd = netlink_fd = -1;
        stop_signal = 0;
    }
    netdev_watch interfaces;
};

TEST_F(netdev_watch_test, opens_route_netlink_in_the_link_group_and_asks_for_every_interface)
{
    ASSERT_TRUE(netdev_watch_open(interfaces));
    EXPECT_EQ(socket_args.domain, AF_NETLINK);
    EXPECT_EQ(socket_args.type, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK);
    EXPECT_EQ(socket_args.protocol, NETLINK_ROUTE);
    EXPECT_EQ(bind_address.nl_family, AF_NETLINK);
    EXPECT_EQ(bind_address.nl_groups, static_cast<uint32_t>(RTMGRP_LINK));
    // Opening sends exactly one request, the dump.
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(header_of(sent[0]).nlmsg_type, RTM_GETLINK);
}

TEST_F(netdev_watch_test, without_route_netlink_the_daemon_is_told_once)
{
    socket_failure = EAFNOSUPPORT;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(netdev_watch_open(interfaces));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Can't watch the network interfaces: Address family not supported by protocol\n");
    // The pause is a pause still.
    EXPECT_EQ(netdev_pause(interfaces, 10), 0);
}

TEST_F(netdev_watch_test, asks_once_for_each_6lowpan_interface_that_has_a_queue)
{
    // The dump's answer is there when the request has been taken.
    first_answers = {
        joined({link(1, "lo", loopback, true, "noqueue", RTM_NEWLINK, 1),
                link(2, "eth0", ethernet, true, "fq_codel", RTM_NEWLINK, 1),
                link(4, "bt0", netdev_type_6lowpan, true, "fq_codel", RTM_NEWLINK, 1),
                link(3, "wpan0", ieee802154, true, "pfifo_fast", RTM_NEWLINK, 1),
                lowpan_802154(5, "lowpan0", true, "pfifo", 3, RTM_NEWLINK, 1), done(1)})};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(netdev_watch_open(interfaces));
    EXPECT_THAT(noqueue_requests(), ElementsAre(0, 4)); // the dump, then bt0's; lowpan0 keeps pfifo

    // Another message about bt0 before the change shows (its address came, say): asked already.
    kernel_sends(link(4, "bt0", netdev_type_6lowpan, true, "fq_codel"));
    kernel_sends(answer(2, 0));
    netdev_watch_read(interfaces);
    EXPECT_THAT(noqueue_requests(), IsEmpty());

    // The last link goes with bt0; the next one makes a new interface, first down.
    kernel_sends(link(4, "bt0", netdev_type_6lowpan, false, "noqueue", RTM_DELLINK));
    kernel_sends(link(6, "bt0", netdev_type_6lowpan, false, "noop"));
    netdev_watch_read(interfaces);
    EXPECT_THAT(noqueue_requests(), IsEmpty());
    kernel_sends(link(6, "bt0", netdev_type_6lowpan, true, "fq_codel"));
    netdev_watch_read(interfaces);
    EXPECT_THAT(noqueue_requests(), ElementsAre(6));

    // An 802.15.4 interface made and brought up meanwhile, given a discipline while down, keeps
    // it, however often the kernel speaks of it; bt0 is not asked again either.
    kernel_sends(lowpan_802154(7, "lowpan1", false, "noop", 3));
    kernel_sends(lowpan_802154(7, "lowpan1", true, "pfifo", 3));
    kernel_sends(lowpan_802154(7, "lowpan1", true, "pfifo", 3));
    kernel_sends(link(6, "bt0", netdev_type_6lowpan, true, "fq_codel"));
    netdev_watch_read(interfaces);
    EXPECT_THAT(noqueue_requests(), IsEmpty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(netdev_watch_test, a_refused_request_is_told_once_naming_the_interface)
{
    testing::internal::CaptureStderr();
    ASSERT_TRUE(netdev_watch_open(interfaces));
    kernel_sends(link(4, "bt0", netdev_type_6lowpan, true, "fq_codel"));
    kernel_sends(link(7, "bt1", netdev_type_6lowpan, true, "pfifo_fast"));
    netdev_watch_read(interfaces);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    // The requests are the dump, bt0's and bt1's, in that order. The sequence is read from the
    // request itself, so the answer matches however the watch numbers them.
    const uint32_t for_bt1 = header_of(sent[2]).nlmsg_seq;
    kernel_sends(answer(for_bt1, -EPERM));
    kernel_sends(answer(for_bt1, -EPERM)); // no longer waited for
    kernel_sends(answer(999, -EINVAL));    // nobody's
    netdev_watch_read(interfaces);
    // The refusal leaves the discipline as it was; the watch does not insist.
    kernel_sends(link(7, "bt1", netdev_type_6lowpan, true, "pfifo_fast"));
    netdev_watch_read(interfaces);
    EXPECT_THAT(requests(), IsEmpty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Can't make bt1 send without a queue: Operation not permitted\n");
}

TEST_F(netdev_watch_test, lost_messages_make_it_ask_for_every_interface_again)
{
    ASSERT_TRUE(netdev_watch_open(interfaces));
    // Takes the opening dump request away, so that the one found below can only come from the
    // loss.
    requests();
    lose_messages = true;
    netdev_watch_read(interfaces);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(header_of(sent[0]).nlmsg_type, RTM_GETLINK);
    EXPECT_EQ(header_of(sent[0]).nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
}

TEST_F(netdev_watch_test, the_pause_acts_on_what_comes_meanwhile_and_lasts_its_time)
{
    ASSERT_TRUE(netdev_watch_open(interfaces));
    requests();
    // Queued before the pause starts, so the pause finds it at once and has to go on waiting
    // afterwards for the rest of its time.
    kernel_sends(link(4, "bt0", netdev_type_6lowpan, true, "fq_codel"));
    timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    EXPECT_EQ(netdev_pause(interfaces, 300), 0);
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_THAT(noqueue_requests(), ElementsAre(4));
    // The message did not cut the pause short.
    const long long ms =
        (after.tv_sec - before.tv_sec) * 1000LL + (after.tv_nsec - before.tv_nsec) / 1000000LL;
    // The nanosecond part may be negative: from 1.9 s to 2.2 s gives 1000 - 700 = 300. There is no
    // upper bound, so a slow machine does not fail the test.
    EXPECT_GE(ms, 300);
}

TEST_F(netdev_watch_test, a_stop_request_ends_the_pause)
{
    ASSERT_TRUE(netdev_watch_open(interfaces));
    // Only the flag is set and no signal arrives, so the pause has to look at the flag itself;
    // otherwise it would wait five seconds and return 0.
    stop_signal = SIGTERM;
    errno = 0;
    EXPECT_EQ(netdev_pause(interfaces, 5000), -1);
    EXPECT_EQ(errno, EINTR);
}

TEST_F(netdev_watch_test, a_socket_that_ends_leaves_a_plain_pause)
{
    ASSERT_TRUE(netdev_watch_open(interfaces));
    // The dump request has to be read before the close: Linux reports a connection reset to the
    // peer of a Unix socket closed with unread data, where this test wants a plain end of file.
    requests();
    close(kernel_fd);
    // Keeps TearDown from closing the same number a second time.
    kernel_fd = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(netdev_pause(interfaces, 50), 0);
    // The second pause must still work and add no second message to the captured output.
    EXPECT_EQ(netdev_pause(interfaces, 10), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Can't watch the network interfaces: the socket was closed\n");
}

} // namespace
