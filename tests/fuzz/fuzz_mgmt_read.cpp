// SPDX-License-Identifier: GPL-2.0-or-later
// Arbitrary packets from the "kernel" into the management client's read path.
//
// Input: one byte choosing what the callbacks do, then packets, each a 16-bit little-endian
// length (at most 700, so that packets longer than the client's 512-byte buffer occur) and that
// many bytes, sent as one datagram each over a SOCK_SEQPACKET socketpair. Before the run the
// client has commands queued on two indexes, a reply, and subscriptions on index 0, index 1 and
// any index; the callbacks may queue more, cancel, unsubscribe and release the client, as the
// client allows them to. An empty packet reads as the end of the stream and ends the client's
// reading, as a read error does.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "eventloop/mainloop.h"
#include "mgmt/mgmt.h"

namespace
{

struct harness {
    struct mgmt *client = nullptr;
    bool holds_reference = false;
    uint8_t actions = 0;
    int client_fd = -1;
    int ticks = 0;
    int tick_limit = 0;
    unsigned int last_id = 0;
    unsigned int last_subscription = 0;
    int registered = 0;
    size_t bytes_seen = 0;
};

harness h;

void release_client()
{
    if (h.holds_reference) {
        h.holds_reference = false;
        mgmt_unref(h.client);
    }
}

void on_complete(uint8_t status, uint16_t length, const void *param, void *)
{
    // Touch every byte handed over: ASan reports any that lie outside what was received.
    const auto *bytes = static_cast<const uint8_t *>(param);
    for (uint16_t i = 0; i < length; ++i)
        h.bytes_seen += bytes[i];
    if (!h.holds_reference)
        return;
    switch ((h.actions >> (status & 3) * 2) & 3) {
    case 1: {
        const uint8_t value = status;
        h.last_id = mgmt_send(h.client, 0x0005, 0, 1, &value, on_complete, nullptr, nullptr);
        break;
    }
    case 2:
        mgmt_cancel(h.client, h.last_id);
        break;
    case 3:
        release_client();
        break;
    default:
        break;
    }
}

void on_event(uint16_t index, uint16_t length, const void *param, void *)
{
    const auto *bytes = static_cast<const uint8_t *>(param);
    for (uint16_t i = 0; i < length; ++i)
        h.bytes_seen += bytes[i];
    if (!h.holds_reference || length == 0)
        return;
    switch (bytes[0] & 7) {
    case 1:
        mgmt_unregister(h.client, h.last_subscription);
        break;
    case 2:
        mgmt_unregister_index(h.client, index);
        break;
    case 3:
        mgmt_unregister_all(h.client);
        break;
    case 4:
        // A subscription made while its event is dispatched is called in the same dispatch; a cap
        // keeps that from growing without end.
        if (h.registered++ < 8)
            h.last_subscription =
                mgmt_register(h.client, 0x0010, index, on_event, nullptr, nullptr);
        break;
    case 5:
        mgmt_reply(h.client, 0x001E, index, length, param, on_complete, nullptr, nullptr);
        break;
    case 6:
        mgmt_cancel_index(h.client, index);
        break;
    case 7:
        release_client();
        break;
    default:
        break;
    }
}

void on_debug(const char *line, void *)
{
    h.bytes_seen += std::strlen(line);
}

// Ends the run once the client has read everything (or can read no more).
void on_tick(int, uint32_t, void *)
{
    uint8_t scratch;
    const bool drained = recv(h.client_fd, &scratch, 1, MSG_PEEK | MSG_DONTWAIT) < 0;
    if (drained || !h.holds_reference || ++h.ticks > h.tick_limit)
        mainloop_quit();
}

void drain_commands(int fd, uint32_t, void *)
{
    uint8_t buf[1024];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // Running out of descriptors can only mean that a run leaked some: stop loudly.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) < 0)
        __builtin_trap();
    const int tick_fd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    if (tick_fd < 0)
        __builtin_trap();

    mainloop_init();
    h = harness{};
    h.actions = data[0];
    h.client_fd = fds[0];
    h.client = mgmt_new(fds[0]);
    h.holds_reference = h.client != nullptr;
    if (h.client != nullptr) {
        if (data[0] & 0x80)
            mgmt_set_debug(h.client, on_debug, nullptr, nullptr);
        h.last_id = mgmt_send(h.client, 0x0004, 0, 0, nullptr, on_complete, nullptr, nullptr);
        mgmt_send(h.client, 0x0019, 1, 3, "abc", on_complete, nullptr, nullptr);
        mgmt_send(h.client, 0x0005, 0, 1, "\x01", on_complete, nullptr, nullptr);
        mgmt_reply(h.client, 0x001E, 0, 2, "xy", on_complete, nullptr, nullptr);
        mgmt_register(h.client, 0x0010, 0, on_event, nullptr, nullptr);
        mgmt_register(h.client, 0x0010, 1, on_event, nullptr, nullptr);
        h.last_subscription =
            mgmt_register(h.client, 0x0011, MGMT_INDEX_NONE, on_event, nullptr, nullptr);
    }

    int packets = 0;
    size_t at = 1;
    while (at + 2 <= size) {
        size_t length = static_cast<size_t>(data[at] | data[at + 1] << 8) % 701;
        at += 2;
        if (length > size - at)
            length = size - at;
        if (send(fds[1], data + at, length, MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
            break; // the socket buffer is full: the rest is not sent
        at += length;
        ++packets;
    }

    h.tick_limit = 4 * packets + 16;
    mainloop_add_fd(tick_fd, EPOLLIN, on_tick, nullptr, nullptr);
    mainloop_add_fd(fds[1], EPOLLIN, drain_commands, nullptr, nullptr);
    mainloop_run();

    release_client();
    close(tick_fd);
    close(fds[0]);
    close(fds[1]);
    return 0;
}
