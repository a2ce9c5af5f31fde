// SPDX-License-Identifier: GPL-2.0-or-later
// Client of the kernel's Bluetooth management channel: frames commands, writes replies before
// commands with at most one command awaiting its answer, matches each Command Complete or
// Command Status to the command it answers, and hands every other event to its subscriptions.
//
// Single-threaded: the client is driven through an I/O watch on its socket, so packets are
// written and read only inside mainloop_run() (mgmt_send_immediate aside), and completion and
// event callbacks run from there. When a run ends the loop removes the watch; from then on the
// client can neither write nor read (queued requests stay queued, pending ones are never
// answered), and a later run needs a new client.
//
// Every callback comes with opaque user data and an optional destroy callback. The user data
// stays the caller's; the client only hands it back. The destroy callback runs exactly once,
// when the record ends (after its completion, or when it is cancelled, unregistered or released
// with the client); when queuing or subscribing fails, neither callback of the new record ever
// runs and the caller keeps its user data. Every function accepts a null client and then does
// nothing and returns 0, false or null.
#pragma once

#include <cstdint>

#include "eventloop/util.h"
#include "mgmt/mgmt_protocol.h"

struct mgmt;

// Called at most once per request: with the answer's status and, for a Command Complete, its
// return parameters (length bytes, possibly 0); for a Command Status, and with MGMT_STATUS_FAILED
// after a failed write, with length 0 and null parameters. Parameters are valid only during the
// call. It may queue, reply, cancel, subscribe, unsubscribe and release the client, also its
// last reference.
using mgmt_request_func = void (*)(uint8_t status, uint16_t length, const void *param,
                                   void *user_data);
// Called for each event that matches the subscription, with the event's controller index and
// parameters (valid only during the call). It may do all that a mgmt_request_func may;
// subscriptions it removes from the event's dispatch are not called any more, those it adds for
// the same event are.
using mgmt_notify_func = void (*)(uint16_t index, uint16_t length, const void *param,
                                  void *user_data);
// Called once with the user data when its record ends; the record is gone by then. While the
// client lives it may use the client as a callback may, its last reference included (but not
// the debug destroy that mgmt_set_debug runs). When the final release runs it, the client is
// being destroyed and must not be called.
using mgmt_destroy_func = void (*)(void *user_data);

// A client on fd, holding the one reference the caller owns, or null. The main loop must be
// initialised and able to watch fd (0 to 127): the client registers it at once. The client
// never closes fd unless mgmt_set_close_on_unref() asks it to; on failure fd stays open and
// nothing stays registered.
struct mgmt *mgmt_new(int fd);
// A client on a new socket bound to the kernel's management control channel (needs
// CAP_NET_ADMIN), which the client closes on its final release; null when the socket cannot be
// opened or bound or the client cannot be made, with nothing left open.
struct mgmt *mgmt_new_default();
// Takes another reference and returns the client.
struct mgmt *mgmt_ref(struct mgmt *mgmt);
// Drops a reference. The release that reaches 0 destroys the client: the destroy callbacks of
// the subscriptions run, then those of the requests awaiting an answer, of the queued replies
// and of the queued commands, each in order and never a completion callback; then the socket is
// closed if close_on_unref is set, and the debug destroy callback runs. Safe from inside any
// callback of the client: while a packet is handled the client holds a reference of its own, so
// the destruction then waits until the packet is done.
void mgmt_unref(struct mgmt *mgmt);
// Replaces the debug callback, which receives one text line per written command, answer, event
// and failed write, and hex dumps of the packets ('<' written, '>' read); null for none. The
// previous destroy callback runs first with the previous user data; the new one runs when this
// one is replaced or the client is destroyed. True.
bool mgmt_set_debug(struct mgmt *mgmt, util_debug_func callback, void *user_data,
                    mgmt_destroy_func destroy);
// Whether the final release closes the socket (false after mgmt_new, true after
// mgmt_new_default). True.
bool mgmt_set_close_on_unref(struct mgmt *mgmt, bool do_close);
// Queues a command; the parameters are copied, so the caller's buffer may be reused at once.
// Commands are written in the order queued, each only once no command or reply awaits its
// answer; the answer with the same opcode and index completes it, and an answer that never comes
// holds back every later command. Returns the request id (one counter for commands and replies:
// starts at 1, never 0, used up even when queuing fails), or 0 for an opcode of 0, a non-zero
// length with null parameters, more than 65529 parameter bytes, or lack of memory.
unsigned int mgmt_send(struct mgmt *mgmt, uint16_t opcode, uint16_t index, uint16_t length,
                       const void *param, mgmt_request_func callback, void *user_data,
                       mgmt_destroy_func destroy);
// As mgmt_send, for a reply: replies are written ahead of every queued command, also while a
// command awaits its answer, and then await their own answer like a command.
unsigned int mgmt_reply(struct mgmt *mgmt, uint16_t opcode, uint16_t index, uint16_t length,
                        const void *param, mgmt_request_func callback, void *user_data,
                        mgmt_destroy_func destroy);
// Builds the request as mgmt_send does and writes it at once, past both queues and whatever
// awaits an answer. Returns the id, or 0: when the request is refused (no callback runs), and
// when the write fails, in which case the completion callback (MGMT_STATUS_FAILED) and the
// destroy callback have already run before it returns.
unsigned int mgmt_send_immediate(struct mgmt *mgmt, uint16_t opcode, uint16_t index,
                                 uint16_t length, const void *param, mgmt_request_func callback,
                                 void *user_data, mgmt_destroy_func destroy);
// Ends the request with that id, queued or awaiting its answer: only its destroy callback runs,
// and a later answer to it matches nothing; the next queued command may then be written. False
// for id 0 or when no request has it.
bool mgmt_cancel(struct mgmt *mgmt, unsigned int id);
// Ends every request for that controller index, queued commands, queued replies and those
// awaiting an answer, in that order; only destroy callbacks run. True.
bool mgmt_cancel_index(struct mgmt *mgmt, uint16_t index);
// Ends every request: those awaiting an answer, then the queued replies, then the queued
// commands, each in order; only destroy callbacks run. True.
bool mgmt_cancel_all(struct mgmt *mgmt);
// Subscribes to an event code (never Command Complete or Command Status, which answer
// requests) on one controller index, or on any with MGMT_INDEX_NONE. Every matching
// subscription is called, in the order of subscribing; a null callback is accepted and never
// called. Returns the subscription id (a counter of its own, taken like request ids), or 0 for
// event code 0 or lack of memory.
unsigned int mgmt_register(struct mgmt *mgmt, uint16_t event, uint16_t index,
                           mgmt_notify_func callback, void *user_data, mgmt_destroy_func destroy);
// Drops the subscription with that id and runs its destroy callback. False for id 0 or when no
// subscription has it.
bool mgmt_unregister(struct mgmt *mgmt, unsigned int id);
// Drops every subscription made for exactly that index (MGMT_INDEX_NONE drops only those made
// for any index), running each destroy callback. True.
bool mgmt_unregister_index(struct mgmt *mgmt, uint16_t index);
// Drops every subscription, in the order of subscribing, running each destroy callback. True.
bool mgmt_unregister_all(struct mgmt *mgmt);
