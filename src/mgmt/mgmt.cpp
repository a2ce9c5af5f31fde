// SPDX-License-Identifier: GPL-2.0-or-later
// Client of the kernel's Bluetooth management channel: framing, the send queues, answer
// matching and event subscriptions, driven by the main loop through one I/O watch.
#include "mgmt/mgmt.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "common/byteorder.h"
#include "common/descriptor.h"
#include "eventloop/io.h"
#include "eventloop/queue.h"
#include "mgmt/mgmt_record.h"

namespace
{

// Ids start at 1, skip 0 when the counter wraps, and 0 stays free to mean failure.
uint32_t take_id(uint32_t &counter)
{
    // After 4294967295 the counter wraps to 0; the next call then hands out 1 and leaves 2.
    if (counter == 0)
        counter = 1;
    return counter++;
}

// Runs the destroy callback, then frees the record. The result callback is not called here: a path
// that has a result to report calls it first, while user_data still exists.
void free_request(void *data)
{
    auto *request = static_cast<mgmt_request *>(data);
    if (request->destroy)
        request->destroy(request->user_data);
    delete request;
}

void free_subscription(void *data)
{
    auto *subscription = static_cast<mgmt_subscription *>(data);
    if (subscription->destroy)
        subscription->destroy(subscription->user_data);
    delete subscription;
}

// Frames the whole packet up front, so that sending is a single write. Every refusal returns null
// without running the destroy callback, which leaves user_data with the caller.
mgmt_request *create_request(uint16_t opcode, uint16_t index, uint16_t length, const void *param,
                             mgmt_request_func callback, void *user_data, mgmt_destroy_func destroy)
{
    // The length is bounded before it is added to the header size and narrowed to 16 bits: 65530 +
    // 6 would wrap to 0 and leave a buffer too small for the copy.
    if (opcode == 0 || (length > 0 && param == nullptr) || length > mgmt_max_param_length)
        return nullptr;
    auto *request = new (std::nothrow) mgmt_request{};
    if (request == nullptr)
        return nullptr;
    const auto packet_len = static_cast<uint16_t>(mgmt_header_size + length);
    request->packet.reset(new (std::nothrow) uint8_t[packet_len]);
    if (!request->packet) {
        delete request;
        return nullptr;
    }
    uint8_t *packet = request->packet.get();
    // The header is three little-endian 16-bit fields. Opcode 5, index 0 and one parameter byte 1
    // become 05 00 00 00 01 00 01.
    put_le16(packet, opcode);
    put_le16(packet + 2, index);
    put_le16(packet + 4, length);
    if (length > 0)
        std::memcpy(packet + mgmt_header_size, param, length);
    request->opcode = opcode;
    request->index = index;
    request->packet_len = packet_len;
    request->callback = callback;
    request->destroy = destroy;
    request->user_data = user_data;
    return request;
}

// match_data has to point at a uint32_t, which is why mgmt_cancel copies its id into a key of that
// type first.
bool match_request_id(const void *data, const void *match_data)
{
    return static_cast<const mgmt_request *>(data)->id ==
           *static_cast<const uint32_t *>(match_data);
}

bool match_request_index(const void *data, const void *match_data)
{
    return static_cast<const mgmt_request *>(data)->index ==
           *static_cast<const uint16_t *>(match_data);
}

// An answer carries no request id. The opcode and index it repeats are all that ties it to a
// request in pending_list.
struct answer_key {
    uint16_t opcode;
    uint16_t index;
};

bool match_request_answer(const void *data, const void *match_data)
{
    const auto *request = static_cast<const mgmt_request *>(data);
    const auto *key = static_cast<const answer_key *>(match_data);
    return request->opcode == key->opcode && request->index == key->index;
}

bool match_subscription_id(const void *data, const void *match_data)
{
    return static_cast<const mgmt_subscription *>(data)->id ==
           *static_cast<const uint32_t *>(match_data);
}

// Compares exactly: MGMT_INDEX_NONE selects only the subscriptions registered with that value
// here, whereas notify_subscription treats it as a wildcard.
bool match_subscription_index(const void *data, const void *match_data)
{
    return static_cast<const mgmt_subscription *>(data)->index ==
           *static_cast<const uint16_t *>(match_data);
}

// Writes one framed request. On success it waits in pending_list for its answer; a failed write
// completes it at once with status Failed. After the failure the client is not touched again,
// since the completion callback may have released it.
bool send_request(struct mgmt *mgmt, mgmt_request *request)
{
    // Header and parameters leave in one write, because each write on the management socket is
    // taken as one complete command.
    iovec iov{request->packet.get(), request->packet_len};
    const ssize_t written = io_send(mgmt->io, &iov, 1);
    if (written < 0) {
        util_debug(mgmt->debug_callback, mgmt->debug_data, "write failed: %s",
                   std::strerror(static_cast<int>(-written)));
        if (request->callback)
            request->callback(MGMT_STATUS_FAILED, 0, nullptr, request->user_data);
        free_request(request);
        return false;
    }
    util_debug(mgmt->debug_callback, mgmt->debug_data, "[0x%04x] command 0x%04x", request->index,
               request->opcode);
    util_hexdump('<', request->packet.get(), static_cast<size_t>(written), mgmt->debug_callback,
                 mgmt->debug_data);
    // Without memory to keep it pending, its answer will match nothing: end it as a cancelled
    // request (destroy callback only) instead of leaking it.
    if (!queue_push_tail(mgmt->pending_list, request))
        free_request(request);
    return true;
}

// Sends at most one packet per call, replies first. The return value decides whether the watch
// stays; when it goes, write_watch_destroy clears writer_active and a later wakeup_writer installs
// it again.
bool can_write(struct io *, void *user_data)
{
    auto *mgmt = static_cast<struct mgmt *>(user_data);
    bool keep;
    auto *request = static_cast<mgmt_request *>(queue_pop_head(mgmt->reply_queue));
    if (request != nullptr) {
        // Stay only while more replies wait. The last reply is itself in pending_list once sent,
        // so commands have to wait for its answer, and request_complete wakes the writer then.
        keep = !queue_isempty(mgmt->reply_queue);
    } else {
        // Only replies may pass a command that awaits its answer.
        if (!queue_isempty(mgmt->pending_list))
            return false;
        request = static_cast<mgmt_request *>(queue_pop_head(mgmt->request_queue));
        if (request == nullptr)
            return false;
        // One command at a time: the next one goes out after this one's answer has emptied
        // pending_list.
        keep = false;
    }
    // A failed request leaves nothing pending whose answer could wake the writer, so the watch
    // stays. The next call takes the next entry, or finds both queues empty and ends the watch.
    if (!send_request(mgmt, request))
        return true;
    return keep;
}

// Runs when the write handler is dropped. Were the flag left set, wakeup_writer would return early
// from then on and queued requests would never be sent.
void write_watch_destroy(void *user_data)
{
    static_cast<struct mgmt *>(user_data)->writer_active = false;
}

void wakeup_writer(struct mgmt *mgmt)
{
    // With a command pending, only a waiting reply is worth a wake-up: can_write would find
    // nothing it may send and end the watch at once.
    if (!queue_isempty(mgmt->pending_list) && queue_isempty(mgmt->reply_queue))
        return;
    if (mgmt->writer_active)
        return;
    mgmt->writer_active = true;
    io_set_write_handler(mgmt->io, can_write, mgmt, write_watch_destroy);
}

// Ends the request that an answer belongs to, then lets the next one go. The client outlives the
// callbacks because can_read holds a reference around this call.
void request_complete(struct mgmt *mgmt, uint8_t status, uint16_t opcode, uint16_t index,
                      uint16_t length, const void *param)
{
    const answer_key key{opcode, index};
    // Taken off the list before its callback runs, so a callback that cancels the same id finds
    // nothing and the request is freed once. An answer without a match still wakes the writer.
    auto *request = static_cast<mgmt_request *>(
        queue_remove_if(mgmt->pending_list, match_request_answer, &key));
    if (request != nullptr) {
        if (request->callback)
            request->callback(status, length, param, request->user_data);
        free_request(request);
    }
    wakeup_writer(mgmt);
}

// One event on its way through queue_foreach. param points into the client's read buffer, which
// the next read overwrites, so a callback has to copy what it wants to keep.
struct event_notice {
    uint16_t event;
    uint16_t index;
    uint16_t length;
    const void *param;
};

void notify_subscription(void *data, void *user_data)
{
    const auto *subscription = static_cast<const mgmt_subscription *>(data);
    const auto *notice = static_cast<const event_notice *>(user_data);
    if (subscription->event != notice->event)
        return;
    // A subscription for index 0 sees events of index 0 only; one for MGMT_INDEX_NONE sees its
    // event from every index, and learns which from the index passed on.
    if (subscription->index != notice->index && subscription->index != MGMT_INDEX_NONE)
        return;
    if (subscription->callback)
        subscription->callback(notice->index, notice->length, notice->param,
                               subscription->user_data);
}

// Reads one packet per wake-up and sorts it: command answers go to request_complete, everything
// else to the subscriptions. A malformed packet is dropped and reading goes on.
bool can_read(struct io *, void *user_data)
{
    auto *mgmt = static_cast<struct mgmt *>(user_data);
    uint8_t *buf = mgmt->buf.get();
    const ssize_t bytes = read(mgmt->fd, buf, mgmt->buf_len);
    // A failed read ends reading for good, and so does a read of 0 bytes: the kernel never sends
    // an empty packet, so it is the peer gone, and each later wake-up would only read that again.
    if (bytes <= 0)
        return false;
    const auto received = static_cast<size_t>(bytes);
    util_hexdump('>', buf, received, mgmt->debug_callback, mgmt->debug_data);
    if (received < mgmt_header_size)
        return true;
    const uint16_t event = get_le16(buf);
    const uint16_t index = get_le16(buf + 2);
    const uint16_t length = get_le16(buf + 4);
    // The length field is the sender's claim. A packet that holds fewer bytes than it announces is
    // dropped, so the parameters handed on lie within what was read; surplus bytes are ignored.
    if (received < size_t{mgmt_header_size} + length)
        return true;

    mgmt_ref(mgmt);
    switch (event) {
    case MGMT_EV_CMD_COMPLETE:
    case MGMT_EV_CMD_STATUS: {
        // Opcode and status take three bytes; an answer without them names no command.
        if (length < 3)
            break;
        // The parameters start at byte 6: opcode in 6 and 7, status in 8, the command's own data
        // from 9. A length of 7 thus leaves 4 bytes for the callback.
        const uint16_t opcode = get_le16(buf + 6);
        const uint8_t status = buf[8];
        if (event == MGMT_EV_CMD_COMPLETE) {
            util_debug(mgmt->debug_callback, mgmt->debug_data,
                       "[0x%04x] command 0x%04x complete: 0x%02x", index, opcode, status);
            request_complete(mgmt, status, opcode, index, static_cast<uint16_t>(length - 3),
                             buf + 9);
        } else {
            util_debug(mgmt->debug_callback, mgmt->debug_data,
                       "[0x%04x] command 0x%02x status: 0x%02x", index, opcode, status);
            // A status answer carries no return data, so the callback gets length 0 and a null
            // pointer.
            request_complete(mgmt, status, opcode, index, 0, nullptr);
        }
        break;
    }
    default: {
        util_debug(mgmt->debug_callback, mgmt->debug_data, "[0x%04x] event 0x%04x", index, event);
        event_notice notice{event, index, length, buf + mgmt_header_size};
        queue_foreach(mgmt->subscriptions, notify_subscription, &notice);
        break;
    }
    }
    // A callback may have dropped every other reference; the client then ends here.
    mgmt_unref(mgmt);
    return true;
}

// Ends every request with its destroy callback alone: those awaiting an answer first, then the
// queued replies, then the queued commands, each from its head.
void cancel_every_request(struct mgmt *mgmt)
{
    queue_remove_all(mgmt->pending_list, nullptr, nullptr, free_request);
    queue_remove_all(mgmt->reply_queue, nullptr, nullptr, free_request);
    queue_remove_all(mgmt->request_queue, nullptr, nullptr, free_request);
}

// Builds the request and gives it the next id (used up even when the request goes no further).
mgmt_request *new_request(struct mgmt *mgmt, uint16_t opcode, uint16_t index, uint16_t length,
                          const void *param, mgmt_request_func callback, void *user_data,
                          mgmt_destroy_func destroy)
{
    if (mgmt == nullptr)
        return nullptr;
    mgmt_request *request =
        create_request(opcode, index, length, param, callback, user_data, destroy);
    if (request != nullptr)
        request->id = take_id(mgmt->next_request_id);
    return request;
}

// The common path of mgmt_send and mgmt_reply, which differ only in the queue. The queue comes as
// a member pointer, so a null client is turned away in new_request before anything is read through
// it.
unsigned int queue_request(struct mgmt *mgmt, struct queue *mgmt::*target, uint16_t opcode,
                           uint16_t index, uint16_t length, const void *param,
                           mgmt_request_func callback, void *user_data, mgmt_destroy_func destroy)
{
    mgmt_request *request =
        new_request(mgmt, opcode, index, length, param, callback, user_data, destroy);
    if (request == nullptr)
        return 0;
    // Copied while the request is still at hand: once queued, it belongs to the writer, which may
    // free it.
    const uint32_t id = request->id;
    if (!queue_push_tail(mgmt->*target, request)) {
        // A plain delete, not free_request: the caller gets 0 and its destroy callback does not
        // run, the same as when the request could not be built.
        delete request;
        return 0;
    }
    wakeup_writer(mgmt);
    return id;
}

} // namespace

// Builds a client around an open descriptor and starts reading from it. The descriptor is not
// closed with the client unless mgmt_set_close_on_unref asks for it.
struct mgmt *mgmt_new(int fd)
{
    if (fd < 0)
        return nullptr;
    auto *client = new (std::nothrow) mgmt{};
    if (client == nullptr)
        return nullptr;
    client->fd = fd;
    client->close_on_unref = false;
    client->buf_len = mgmt_read_buffer_size;
    client->buf.reset(new (std::nothrow) uint8_t[mgmt_read_buffer_size]);
    if (!client->buf) {
        delete client;
        return nullptr;
    }
    client->io = io_new(fd);
    if (client->io == nullptr) {
        delete client;
        return nullptr;
    }
    client->request_queue = queue_new();
    client->reply_queue = queue_new();
    client->pending_list = queue_new();
    client->subscriptions = queue_new();
    // The read handler is set last, once all four queues exist, since can_read uses them. The
    // cleanup passes on whatever was made, so queue_destroy has to accept null for the queues that
    // were not.
    if (client->request_queue == nullptr || client->reply_queue == nullptr ||
        client->pending_list == nullptr || client->subscriptions == nullptr ||
        !io_set_read_handler(client->io, can_read, client, nullptr)) {
        queue_destroy(client->subscriptions, nullptr);
        queue_destroy(client->pending_list, nullptr);
        queue_destroy(client->reply_queue, nullptr);
        queue_destroy(client->request_queue, nullptr);
        io_destroy(client->io);
        delete client;
        return nullptr;
    }
    client->writer_active = false;
    // ref_count started at 1 with the record: that reference is the caller's.
    return client;
}

struct mgmt *mgmt_new_default()
{
    // Closed on every way out until the client has taken it over.
    descriptor fd(socket(PF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, BTPROTO_HCI));
    if (fd.get() < 0)
        return nullptr;
    sockaddr_hci addr{};
    static_assert(sizeof addr == 6, "family, device and channel, 16 bits each");
    addr.hci_family = AF_BLUETOOTH;
    // The control channel serves all controllers, so it is bound to no device; each packet names
    // its controller by index instead.
    addr.hci_dev = HCI_DEV_NONE;
    addr.hci_channel = HCI_CHANNEL_CONTROL;
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0)
        return nullptr;
    struct mgmt *client = mgmt_new(fd.get());
    if (client == nullptr)
        return nullptr;
    // Ownership of the descriptor moves here. Releasing it before mgmt_new has succeeded would
    // leak it on failure, and not releasing it would close it under the running client.
    client->close_on_unref = true;
    fd.release();
    return client;
}

struct mgmt *mgmt_ref(struct mgmt *mgmt)
{
    if (mgmt == nullptr)
        return nullptr;
    mgmt->ref_count.ref();
    return mgmt;
}

// Tears the client down with the last reference. The destroy callbacks of subscriptions and
// requests run first, while the queues and the I/O object still exist.
void mgmt_unref(struct mgmt *mgmt)
{
    if (mgmt == nullptr)
        return;
    if (!mgmt->ref_count.unref())
        return;

    mgmt_unregister_all(mgmt);
    // Not mgmt_cancel_all: its reference on a client whose count has reached 0 would destroy
    // the client a second time.
    cancel_every_request(mgmt);
    queue_destroy(mgmt->reply_queue, nullptr);
    queue_destroy(mgmt->request_queue, nullptr);

    // Dropping the write handler can run write_watch_destroy, which writes to the client, so this
    // has to come before the delete.
    io_set_write_handler(mgmt->io, nullptr, nullptr, nullptr);
    io_set_read_handler(mgmt->io, nullptr, nullptr, nullptr);
    io_destroy(mgmt->io);
    mgmt->io = nullptr;

    // Closed only after the I/O object is gone, so that the main loop no longer watches a
    // descriptor number that could be reused.
    if (mgmt->close_on_unref)
        close(mgmt->fd);
    if (mgmt->debug_destroy)
        mgmt->debug_destroy(mgmt->debug_data);
    mgmt->buf.reset();

    queue_destroy(mgmt->subscriptions, nullptr);
    queue_destroy(mgmt->pending_list, nullptr);
    delete mgmt;
}

bool mgmt_set_debug(struct mgmt *mgmt, util_debug_func callback, void *user_data,
                    mgmt_destroy_func destroy)
{
    if (mgmt == nullptr)
        return false;
    // The previous destroy callback gets its own data before the fields are overwritten;
    // afterwards that data could not be reached.
    if (mgmt->debug_destroy)
        mgmt->debug_destroy(mgmt->debug_data);
    mgmt->debug_callback = callback;
    mgmt->debug_destroy = destroy;
    mgmt->debug_data = user_data;
    return true;
}

bool mgmt_set_close_on_unref(struct mgmt *mgmt, bool do_close)
{
    if (mgmt == nullptr)
        return false;
    mgmt->close_on_unref = do_close;
    return true;
}

// Queues a command, which waits until the replies are out and no earlier request awaits its
// answer. Returns the id for mgmt_cancel, or 0.
unsigned int mgmt_send(struct mgmt *mgmt, uint16_t opcode, uint16_t index, uint16_t length,
                       const void *param, mgmt_request_func callback, void *user_data,
                       mgmt_destroy_func destroy)
{
    return queue_request(mgmt, &mgmt::request_queue, opcode, index, length, param, callback,
                         user_data, destroy);
}

// Queues a request that may pass commands still awaiting their answers. Once written it waits in
// pending_list like a command and holds back later commands until answered.
unsigned int mgmt_reply(struct mgmt *mgmt, uint16_t opcode, uint16_t index, uint16_t length,
                        const void *param, mgmt_request_func callback, void *user_data,
                        mgmt_destroy_func destroy)
{
    return queue_request(mgmt, &mgmt::reply_queue, opcode, index, length, param, callback,
                         user_data, destroy);
}

// Writes at once, past both queues and regardless of what is pending. If the write fails, the
// callback has already run with status Failed and the destroy callback after it by the time 0 is
// returned.
unsigned int mgmt_send_immediate(struct mgmt *mgmt, uint16_t opcode, uint16_t index,
                                 uint16_t length, const void *param, mgmt_request_func callback,
                                 void *user_data, mgmt_destroy_func destroy)
{
    mgmt_request *request =
        new_request(mgmt, opcode, index, length, param, callback, user_data, destroy);
    if (request == nullptr)
        return 0;
    // Read before sending, because send_request may free the request.
    const uint32_t id = request->id;
    if (!send_request(mgmt, request))
        return 0;
    return id;
}

// Looks for the id in both queues and then among the sent requests. A sent command cannot be
// called back: its later answer just matches nothing. Only the destroy callback runs, not the
// result callback.
bool mgmt_cancel(struct mgmt *mgmt, unsigned int id)
{
    if (mgmt == nullptr || id == 0)
        return false;
    const uint32_t key = id;
    void *request = queue_remove_if(mgmt->request_queue, match_request_id, &key);
    if (request == nullptr)
        request = queue_remove_if(mgmt->reply_queue, match_request_id, &key);
    if (request == nullptr)
        request = queue_remove_if(mgmt->pending_list, match_request_id, &key);
    if (request == nullptr)
        return false;
    // A destroy callback may drop the caller's last reference; the client stays until the
    // writer has been woken.
    mgmt_ref(mgmt);
    free_request(request);
    // Cancelling a pending request may have been what the next command was waiting for.
    wakeup_writer(mgmt);
    mgmt_unref(mgmt);
    return true;
}

bool mgmt_cancel_index(struct mgmt *mgmt, uint16_t index)
{
    if (mgmt == nullptr)
        return false;
    // Held for the destroy callbacks, which may drop the caller's last reference.
    mgmt_ref(mgmt);
    queue_remove_all(mgmt->request_queue, match_request_index, &index, free_request);
    queue_remove_all(mgmt->reply_queue, match_request_index, &index, free_request);
    queue_remove_all(mgmt->pending_list, match_request_index, &index, free_request);
    mgmt_unref(mgmt);
    return true;
}

bool mgmt_cancel_all(struct mgmt *mgmt)
{
    if (mgmt == nullptr)
        return false;
    // Held for the destroy callbacks, which may drop the caller's last reference.
    mgmt_ref(mgmt);
    cancel_every_request(mgmt);
    mgmt_unref(mgmt);
    return true;
}

// Subscribes to one event. Returns an id for mgmt_unregister, or 0, in which case the destroy
// callback has not run and user_data stays with the caller.
unsigned int mgmt_register(struct mgmt *mgmt, uint16_t event, uint16_t index,
                           mgmt_notify_func callback, void *user_data, mgmt_destroy_func destroy)
{
    if (mgmt == nullptr || event == 0)
        return 0;
    auto *subscription = new (std::nothrow) mgmt_subscription{};
    if (subscription == nullptr)
        return 0;
    subscription->event = event;
    subscription->index = index;
    subscription->callback = callback;
    subscription->destroy = destroy;
    subscription->user_data = user_data;
    // Subscriptions count separately from requests, so the same number can name one of each; an id
    // is only good for its own kind of call.
    const uint32_t id = take_id(mgmt->next_subscription_id);
    subscription->id = id;
    if (!queue_push_tail(mgmt->subscriptions, subscription)) {
        delete subscription;
        return 0;
    }
    return id;
}

bool mgmt_unregister(struct mgmt *mgmt, unsigned int id)
{
    if (mgmt == nullptr || id == 0)
        return false;
    const uint32_t key = id;
    void *subscription = queue_remove_if(mgmt->subscriptions, match_subscription_id, &key);
    if (subscription == nullptr)
        return false;
    // Already off the list here, so a destroy callback that unregisters the same id again gets
    // false.
    free_subscription(subscription);
    return true;
}

// Returns true even when no subscription matched; false only means a null client.
bool mgmt_unregister_index(struct mgmt *mgmt, uint16_t index)
{
    if (mgmt == nullptr)
        return false;
    queue_remove_all(mgmt->subscriptions, match_subscription_index, &index, free_subscription);
    return true;
}

// Also the first step of mgmt_unref at count 0, so it must not take a reference of its own:
// dropping that one would start the teardown again.
bool mgmt_unregister_all(struct mgmt *mgmt)
{
    if (mgmt == nullptr)
        return false;
    queue_remove_all(mgmt->subscriptions, nullptr, nullptr, free_subscription);
    return true;
}
