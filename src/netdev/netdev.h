// SPDX-License-Identifier: GPL-2.0-or-later
// The Bluetooth 6LoWPAN network interfaces (bt0, ...): the daemon makes each one send without a
// queue as it comes up.
//
// Why: the kernel's 6LoWPAN module finds the node for a unicast datagram from a next-hop field
// that it keeps in the packet's control block (skb->cb) and never fills on this path. The
// route is no longer attached when the module sees the packet, so it takes that field, when it
// is not zero, as the next hop, and otherwise the destination itself. A queueing discipline
// writes into those bytes: on 6.12 (not on 6.1) the kernel's queueing step stores a drop reason
// there for every packet it queues. The module then looks for a node under a nonsense address
// and drops every unicast datagram to a node, the router's own neighbour probes included ("no
// such peer" in its debug output). Sent without a queue the field stays zero, and the module
// finds the node by its destination address and the neighbour entry, as it does on 6.1.
// Multicast never looks.
//
// What is lost: the module stops bt0's queue while a node's channel has no credits left, and a
// queue would hold packets back until it goes on; without one they are dropped meanwhile (the
// kernel says "Virtual device bt0 asks to queue packet!").
//
// The interfaces are found through route netlink: a link message for a Bluetooth 6LoWPAN
// interface that is up and has a queueing discipline other than noqueue gets one request to
// replace its root discipline with noqueue. Each interface is asked once while it exists, so
// that an administrator who sets another discipline afterwards keeps it.
//
// Which interfaces are Bluetooth's: IEEE 802.15.4 6LoWPAN interfaces (`ip link add link wpan0
// name lowpan0 type lowpan`) have the same link type, ARPHRD_6LOWPAN, and their driver makes
// them without a queue; an administrator may give one a discipline (pfifo), which is theirs to
// keep. The kernel's link messages tell the two apart. An 802.15.4 one is made through route
// netlink on a parent interface: its messages name that parent (IFLA_LINK, wpan0's index) and
// the kind of its link operations (IFLA_INFO_KIND "lowpan" inside IFLA_LINKINFO). The Bluetooth
// module makes its interfaces itself, with neither a parent nor link operations: their
// messages carry neither attribute (an IFLA_LINKINFO that only names a master's kind, as a
// VRF's member has, is no kind of its own, and the device that bt0 hangs from in sysfs,
// IFLA_PARENT_DEV_NAME "hci0", is no parent link). Any interface of the type that names either
// is left alone. Netlink fields are in the host's byte order, not little-endian.
#pragma once

#include <net/if.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/descriptor.h"

// The link type of a 6LoWPAN interface (linux/if_arp.h).
inline constexpr uint16_t netdev_type_6lowpan = 825;

// What one route netlink message says, as far as the watch needs it. Names are cut to
// IFNAMSIZ - 1 bytes, the longest an interface name or a discipline's kind can be.
struct netdev_message {
    enum class kind : uint8_t {
        link,    // RTM_NEWLINK: an interface is there (a dump's answer or a change)
        removed, // RTM_DELLINK: it is gone
        answer,  // NLMSG_ERROR: the answer to a request, error 0 when it was carried out
        done,    // NLMSG_DONE: the end of a dump
        other,
    };
    kind what = kind::other;
    uint32_t sequence = 0;
    int index = 0;             // link, removed: the interface index
    char name[IFNAMSIZ] = {};  // link, removed: its name, when the message carries one
    uint16_t type = 0;         // link: ARPHRD_*
    bool up = false;           // link: IFF_UP
    char queue[IFNAMSIZ] = {}; // link: its root queueing discipline ("fq_codel", "noqueue"), or ""
    int parent = 0;            // link: the interface it is made on (IFLA_LINK), 0 for none
    char link_kind[IFNAMSIZ] = {}; // link: the kind of its link operations (IFLA_INFO_KIND:
                                   // "lowpan", "vlan"), "" when it has none
    int error = 0;                 // answer: 0 or a negative errno
};

// Called with each message in turn; it may not keep the message.
using netdev_message_func = void (*)(const netdev_message &message, void *user_data);
// Hands over every whole message in one datagram read from a route netlink socket, in order. A
// message whose length runs past the datagram, or that is too short for its own header, ends
// the datagram.
void netdev_parse(std::span<const uint8_t> datagram, netdev_message_func on_message,
                  void *user_data);

// Whether the interface of a link message is a Bluetooth 6LoWPAN one (of type ARPHRD_6LOWPAN,
// with neither a parent nor a kind) that is up and sends through a queue.
bool netdev_needs_noqueue(const netdev_message &link);

// A request as it goes to the kernel.
struct netdev_request {
    std::array<uint8_t, 64> bytes{};
    std::size_t size = 0;
    std::span<const uint8_t> view() const { return {bytes.data(), size}; }
};
// The request for every interface (a dump), and the request that replaces the root queueing
// discipline of an interface with noqueue, asking for an answer.
netdev_request netdev_dump_request(uint32_t sequence);
netdev_request netdev_noqueue_request(int index, uint32_t sequence);

// The daemon's watch over the interfaces: a route netlink socket that hears every link change.
// There are as many 6LoWPAN interfaces as controllers with links; the tables hold more than
// that, and when one is full its oldest entry gives way.
inline constexpr std::size_t netdev_watch_capacity = 8;
struct netdev_watch {
    descriptor socket{-1};
    uint32_t sequence = 0;
    // Interfaces asked for, until they go (0: a free slot).
    int asked[netdev_watch_capacity] = {};
    std::size_t next_asked = 0;
    // The requests not answered yet (sequence 0: a free slot), with the name of the interface
    // each one is for.
    struct request {
        uint32_t sequence = 0;
        char name[IFNAMSIZ] = {};
    };
    request pending[netdev_watch_capacity];
    std::size_t next_pending = 0;
};

// Opens the route netlink socket, joins the link group and asks for every interface, then
// handles the answers that are already there. False, with one line on standard error, when the
// socket cannot be had: the daemon then runs without the watch.
bool netdev_watch_open(netdev_watch &watch);
// Reads every datagram waiting on the socket, without blocking, and acts on it: a request for
// each interface that needs one, one line on standard error for each request refused. Lost
// messages (a full socket buffer) make it ask for every interface again.
void netdev_watch_read(netdev_watch &watch);
// A pause of timeout_ms that handles the watch's messages as they come. Returns as
// poll_unless_stopped does: -1 with errno EINTR for a stop request, 0 when the time is over.
int netdev_pause(netdev_watch &watch, int timeout_ms);
