// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon's lookups in the whitelist (a node, every address for its sweep), and its check at
// the start.
#include "whitelist/whitelist.h"

#include "common/address.h"
#include "common/descriptor.h"
#include "whitelist/store.h"
#include "whitelist/text.h"
#include "whitelist/whitelist_store.h"

#include <cstdio>
#include <string_view>

bool whitelist_readable()
{
    bool missing = false;
    descriptor file(
        open_stored_file(whitelist_store, lock_kind::read, when_missing::leave, missing));
    return file.get() >= 0 || missing;
}

whitelist_answer node_in_whitelist(const char *address, whitelist_wait_func before_wait,
                                   void *user_data)
{
    return node_in_whitelist(address, before_wait, user_data, whitelist_lookup_wait_ms);
}

namespace
{

// Reads the whole file under a read lock for the daemon. listed when `text` holds it (empty for a
// missing file); busy when a writer held it past the wait; not_listed when it could not be read
// (reported); stopped after a stop request.
whitelist_answer read_for_daemon(waiting &wait, file_text &text)
{
    descriptor whitelist(-1);
    open_outcome outcome;
    if (read_current(whitelist_store, wait, lock_kind::read, when_missing::leave, whitelist, text,
                     outcome))
        return whitelist_answer::listed;
    switch (outcome) {
    case open_outcome::stopped:
        return whitelist_answer::stopped;
    case open_outcome::out_of_time:
        return whitelist_answer::busy;
    case open_outcome::missing:
        return whitelist_answer::listed;
    case open_outcome::failed:
    case open_outcome::opened:
        break;
    }
    return whitelist_answer::not_listed;
}

} // namespace

whitelist_answer node_in_whitelist(const char *address, whitelist_wait_func before_wait,
                                   void *user_data, int max_wait_ms)
{
    // The daemon waits a bounded time, or not at all: a writer held up (stopped, or slow on a
    // busy router) must not hold up its main loop.
    waiting wait;
    wait.limit_ms = max_wait_ms;
    wait.before_first = before_wait;
    wait.user_data = user_data;
    file_text text;
    const whitelist_answer read = read_for_daemon(wait, text);
    if (read == whitelist_answer::busy) {
        if (wait.holder > 0)
            std::printf("%s passed over: file is locked by process %d\n", address,
                        static_cast<int>(wait.holder));
        else
            std::printf("%s passed over: file is locked\n", address);
    }
    if (read != whitelist_answer::listed)
        return read;
    if (text_lists_address(text.view(), address)) {
        std::printf("%s is in white list\n", address);
        return whitelist_answer::listed;
    }
    std::printf("%s is not in white list\n", address);
    return whitelist_answer::not_listed;
}

whitelist_answer whitelist_addresses(std::span<address_text> out, std::size_t &count,
                                     int max_wait_ms)
{
    count = 0;
    waiting wait;
    wait.limit_ms = max_wait_ms;
    file_text text;
    const whitelist_answer read = read_for_daemon(wait, text);
    if (read != whitelist_answer::listed)
        return read;
    for_each_listed_address(text.view(), [&](std::string_view address) {
        for (std::size_t i = 0; i < count; ++i)
            if (same_address(out[i].view(), address))
                return;
        if (count < out.size())
            out[count++] = to_address_text(address);
    });
    return whitelist_answer::listed;
}
