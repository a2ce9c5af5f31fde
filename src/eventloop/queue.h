// SPDX-License-Identifier: GPL-2.0-or-later
// Reference-counted singly linked FIFO of opaque pointers.
#pragma once

struct queue;

using queue_match_func = bool (*)(const void *data, const void *match_data);
using queue_foreach_func = void (*)(void *data, void *user_data);
using queue_destroy_func = void (*)(void *data);

struct queue *queue_new();
void queue_destroy(struct queue *queue, queue_destroy_func destroy);
bool queue_push_tail(struct queue *queue, void *data);
void *queue_pop_head(struct queue *queue);
bool queue_isempty(struct queue *queue);
// Calls function on every element from the head. The function may change the queue: entries
// it appends are visited, entries it removes are not (also several in a row), and destroying
// or emptying the queue ends the iteration.
void queue_foreach(struct queue *queue, queue_foreach_func function, void *user_data);
void *queue_remove_if(struct queue *queue, queue_match_func function, const void *match_data);
// Without a match function the queue is emptied first, then destroy sees each element in
// order; with one, each match is unlinked before its destroy call. Returns the count.
unsigned int queue_remove_all(struct queue *queue, queue_match_func function,
                              const void *match_data, queue_destroy_func destroy);
