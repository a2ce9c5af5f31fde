// SPDX-License-Identifier: GPL-2.0-or-later
// Reference-counted singly linked FIFO of opaque pointers.
#include "eventloop/queue.h"

#include <cstdint>
#include <new>

#include "common/ref_counter.h"

namespace
{

struct queue_entry {
    ref_counter ref_count;
    void *data;
    queue_entry *next;
    // False once the entry has been unlinked from its queue.
    bool linked;
    // Set when the entry was unlinked while an iteration still held it: the entry then holds a
    // reference on its successor, which it drops when it is freed. See unlink_entry.
    bool holds_next;
};

queue_entry *entry_ref(queue_entry *entry)
{
    entry->ref_count.ref();
    return entry;
}

// Drops a reference; freeing an entry releases the successor it held, and so on down a chain
// of entries that were removed together.
void entry_unref(queue_entry *entry)
{
    while (entry && entry->ref_count.unref()) {
        queue_entry *next = entry->holds_next ? entry->next : nullptr;
        delete entry;
        entry = next;
    }
}

// Drops the list's reference on an entry that has just left the chain. An iteration that holds
// the entry resumes from its old successor; should that successor be removed too before the
// iteration gets there, it must still be readable, so the removed entry keeps it alive. The
// iteration then skips every entry no longer linked.
void unlink_entry(queue_entry *entry)
{
    entry->linked = false;
    if (entry->ref_count.count() > 1 && entry->next) {
        entry_ref(entry->next);
        entry->holds_next = true;
    }
    entry_unref(entry);
}

} // namespace

struct queue {
    ref_counter ref_count;
    queue_entry *head;
    queue_entry *tail;
    uint32_t entries;
};

namespace
{

struct queue *queue_ref(struct queue *queue)
{
    queue->ref_count.ref();
    return queue;
}

void queue_unref(struct queue *queue)
{
    if (queue->ref_count.unref())
        delete queue;
}

// Detaches the whole chain, then hands each element to the destroy callback in list order; the
// queue therefore reads as empty during every call.
unsigned int remove_every_entry(struct queue *queue, queue_destroy_func destroy)
{
    queue_entry *entry = queue->head;
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->entries = 0;

    unsigned int count = 0;
    while (entry) {
        queue_entry *next = entry->next;
        if (destroy)
            destroy(entry->data);
        unlink_entry(entry);
        entry = next;
        ++count;
    }
    return count;
}

} // namespace

struct queue *queue_new()
{
    return new (std::nothrow)::queue{};
}

void queue_destroy(struct queue *queue, queue_destroy_func destroy)
{
    if (!queue)
        return;
    remove_every_entry(queue, destroy);
    queue_unref(queue);
}

bool queue_push_tail(struct queue *queue, void *data)
{
    if (!queue)
        return false;
    auto *entry = new (std::nothrow) queue_entry{};
    if (!entry)
        return false;
    entry->data = data;
    entry->linked = true;

    if (queue->tail)
        queue->tail->next = entry;
    else
        queue->head = entry;
    queue->tail = entry;
    ++queue->entries;
    return true;
}

void *queue_pop_head(struct queue *queue)
{
    if (!queue || !queue->head)
        return nullptr;
    queue_entry *entry = queue->head;
    queue->head = entry->next;
    if (!queue->head)
        queue->tail = nullptr;
    --queue->entries;
    void *data = entry->data;
    unlink_entry(entry);
    return data;
}

bool queue_isempty(struct queue *queue)
{
    return !queue || queue->entries == 0;
}

void queue_foreach(struct queue *queue, queue_foreach_func function, void *user_data)
{
    if (!queue || !function || !queue->head)
        return;

    queue_ref(queue);
    queue_entry *entry = queue->head;
    while (entry) {
        // Emptied, or destroyed (every other holder let go) by an earlier call.
        if (!queue->head || queue->ref_count.count() < 2)
            break;

        entry_ref(entry);
        function(entry->data, user_data);
        // Read after the call, so that an append at the tail or a removal of the successor is
        // followed. When the call removed the entry itself, its old successor is next; removed
        // entries held alive through holds_next are passed over, never handed to the function.
        // A linked successor keeps the list's reference through the release of the current
        // entry, which may free a chain of removed ones.
        queue_entry *next = entry->next;
        while (next && !next->linked)
            next = next->next;
        entry_unref(entry);
        entry = next;
    }
    queue_unref(queue);
}

void *queue_remove_if(struct queue *queue, queue_match_func function, const void *match_data)
{
    if (!queue || !function)
        return nullptr;

    queue_entry *previous = nullptr;
    for (queue_entry *entry = queue->head; entry; previous = entry, entry = entry->next) {
        if (!function(entry->data, match_data))
            continue;
        if (previous)
            previous->next = entry->next;
        else
            queue->head = entry->next;
        if (queue->tail == entry)
            queue->tail = previous;
        --queue->entries;
        void *data = entry->data;
        unlink_entry(entry);
        return data;
    }
    return nullptr;
}

unsigned int queue_remove_all(struct queue *queue, queue_match_func function,
                              const void *match_data, queue_destroy_func destroy)
{
    if (!queue)
        return 0;
    if (!function)
        return remove_every_entry(queue, destroy);
    if (!queue->head)
        return 0;

    // A destroy callback may destroy the queue itself; the reference keeps it readable here.
    queue_ref(queue);
    unsigned int count = 0;
    for (;;) {
        const uint32_t before = queue->entries;
        void *data = queue_remove_if(queue, function, match_data);
        if (queue->entries == before)
            break;
        if (destroy)
            destroy(data);
        ++count;
    }
    queue_unref(queue);
    return count;
}
