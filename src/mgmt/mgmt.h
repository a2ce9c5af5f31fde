// Client of the kernel's Bluetooth management channel.
#pragma once

#include <cstdint>

#include "eventloop/util.h"

struct mgmt;

using mgmt_request_func = void (*)(uint8_t status, uint16_t length, const void *param,
                                   void *user_data);
using mgmt_notify_func = void (*)(uint16_t index, uint16_t length, const void *param,
                                  void *user_data);
using mgmt_destroy_func = void (*)(void *user_data);

inline constexpr uint16_t MGMT_INDEX_NONE = 0xFFFF;
inline constexpr uint16_t MGMT_EV_CMD_COMPLETE = 0x0001;
inline constexpr uint16_t MGMT_EV_CMD_STATUS = 0x0002;
inline constexpr uint8_t MGMT_STATUS_SUCCESS = 0x00;
inline constexpr uint8_t MGMT_STATUS_FAILED = 0x03;

struct mgmt *mgmt_new(int fd);
struct mgmt *mgmt_new_default();
struct mgmt *mgmt_ref(struct mgmt *mgmt);
void mgmt_unref(struct mgmt *mgmt);
bool mgmt_set_debug(struct mgmt *mgmt, util_debug_func callback, void *user_data,
                    mgmt_destroy_func destroy);
bool mgmt_set_close_on_unref(struct mgmt *mgmt, bool do_close);
unsigned int mgmt_send(struct mgmt *mgmt, uint16_t opcode, uint16_t index, uint16_t length,
                       const void *param, mgmt_request_func callback, void *user_data,
                       mgmt_destroy_func destroy);
unsigned int mgmt_reply(struct mgmt *mgmt, uint16_t opcode, uint16_t index, uint16_t length,
                        const void *param, mgmt_request_func callback, void *user_data,
                        mgmt_destroy_func destroy);
unsigned int mgmt_send_immediate(struct mgmt *mgmt, uint16_t opcode, uint16_t index,
                                 uint16_t length, const void *param, mgmt_request_func callback,
                                 void *user_data, mgmt_destroy_func destroy);
bool mgmt_cancel(struct mgmt *mgmt, unsigned int id);
bool mgmt_cancel_index(struct mgmt *mgmt, uint16_t index);
bool mgmt_cancel_all(struct mgmt *mgmt);
unsigned int mgmt_register(struct mgmt *mgmt, uint16_t event, uint16_t index,
                           mgmt_notify_func callback, void *user_data, mgmt_destroy_func destroy);
bool mgmt_unregister(struct mgmt *mgmt, unsigned int id);
bool mgmt_unregister_index(struct mgmt *mgmt, uint16_t index);
bool mgmt_unregister_all(struct mgmt *mgmt);
