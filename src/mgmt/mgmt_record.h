// SPDX-License-Identifier: GPL-2.0-or-later
// The records behind the management client's handles. Only the client itself and its tests
// look inside them (the tests set the id counters close to their wrap-around).
#pragma once

#include <cstdint>
#include <memory>

#include "common/ref_counter.h"
#include "eventloop/util.h"
#include "mgmt/mgmt.h"

struct io;
struct queue;

// One packet's header; every length on the wire is this plus the parameters.
inline constexpr uint16_t mgmt_header_size = 6;
// The 16-bit length field of a packet bounds the parameters of a command.
inline constexpr uint16_t mgmt_max_param_length = UINT16_MAX - mgmt_header_size;
inline constexpr uint16_t mgmt_read_buffer_size = 512;

struct mgmt_request {
    uint32_t id;
    uint16_t opcode;
    uint16_t index;
    std::unique_ptr<uint8_t[]> packet;
    uint16_t packet_len;
    mgmt_request_func callback;
    mgmt_destroy_func destroy;
    void *user_data;
};

struct mgmt_subscription {
    uint32_t id;
    uint16_t event;
    uint16_t index;
    mgmt_notify_func callback;
    mgmt_destroy_func destroy;
    void *user_data;
};

struct mgmt {
    ref_counter ref_count;
    int fd;
    bool close_on_unref;
    struct io *io;
    bool writer_active;
    struct queue *request_queue;
    struct queue *reply_queue;
    struct queue *pending_list;
    struct queue *subscriptions;
    uint32_t next_request_id;
    uint32_t next_subscription_id;
    std::unique_ptr<uint8_t[]> buf;
    uint16_t buf_len;
    util_debug_func debug_callback;
    mgmt_destroy_func debug_destroy;
    void *debug_data;
};
