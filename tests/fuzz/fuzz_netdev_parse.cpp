// SPDX-License-Identifier: GPL-2.0-or-later
// Arbitrary datagrams from route netlink into the interfaces' watch parser: every message handed
// over has NUL-terminated names within their arrays (the interface's, its discipline's and its
// link kind's, found inside the nested IFLA_LINKINFO), and the verdict reads only those: it asks
// only for an interface of the 6LoWPAN type that is up and names neither a parent nor a kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "netdev/netdev.h"

namespace
{

void check(const netdev_message &message, void *count)
{
    if (strnlen(message.name, sizeof message.name) == sizeof message.name ||
        strnlen(message.queue, sizeof message.queue) == sizeof message.queue ||
        strnlen(message.link_kind, sizeof message.link_kind) == sizeof message.link_kind)
        std::abort();
    if (netdev_needs_noqueue(message) &&
        (message.what != netdev_message::kind::link || message.type != netdev_type_6lowpan ||
         !message.up || message.parent != 0 || message.link_kind[0] != '\0'))
        std::abort();
    ++*static_cast<std::size_t *>(count);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::size_t count = 0;
    netdev_parse(std::span<const uint8_t>(data, size), check, &count);
    // A message takes at least a header's 16 bytes.
    if (count > size / 16)
        std::abort();
    return 0;
}
