// SPDX-License-Identifier: GPL-2.0-or-later
// Arbitrary datagrams from route netlink into the interfaces' watch parser: every message handed
// over has NUL-terminated names within their arrays, and the verdict reads only those.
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
        strnlen(message.queue, sizeof message.queue) == sizeof message.queue)
        std::abort();
    if (netdev_needs_noqueue(message) && message.what != netdev_message::kind::link)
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
