// SPDX-License-Identifier: GPL-2.0-or-later
// The numbers of the kernel's Bluetooth management channel that quillond speaks (the management
// API document, mgmt-api.txt): command opcodes, event codes, status codes, the settings bits and
// the fixed fields of the answers that are read. Every field on the wire is little-endian
// (common/byteorder.h).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t MGMT_INDEX_NONE = 0xFFFF;

// Commands.
inline constexpr uint16_t MGMT_OP_READ_INDEX_LIST = 0x0003;
inline constexpr uint16_t MGMT_OP_READ_INFO = 0x0004;
inline constexpr uint16_t MGMT_OP_SET_POWERED = 0x0005;
inline constexpr uint16_t MGMT_OP_SET_BONDABLE = 0x0009;
inline constexpr uint16_t MGMT_OP_SET_SSP = 0x000B;
inline constexpr uint16_t MGMT_OP_SET_LE = 0x000D;
inline constexpr uint16_t MGMT_OP_LOAD_LONG_TERM_KEYS = 0x0013;
inline constexpr uint16_t MGMT_OP_DISCONNECT = 0x0014;
inline constexpr uint16_t MGMT_OP_GET_CONNECTIONS = 0x0015;
inline constexpr uint16_t MGMT_OP_SET_IO_CAPABILITY = 0x0018;
inline constexpr uint16_t MGMT_OP_PAIR_DEVICE = 0x0019;
inline constexpr uint16_t MGMT_OP_CANCEL_PAIR_DEVICE = 0x001A;
inline constexpr uint16_t MGMT_OP_UNPAIR_DEVICE = 0x001B;
inline constexpr uint16_t MGMT_OP_USER_CONFIRM_NEG_REPLY = 0x001D;
inline constexpr uint16_t MGMT_OP_USER_PASSKEY_REPLY = 0x001E;
inline constexpr uint16_t MGMT_OP_USER_PASSKEY_NEG_REPLY = 0x001F;
inline constexpr uint16_t MGMT_OP_STOP_DISCOVERY = 0x0024;
inline constexpr uint16_t MGMT_OP_SET_SECURE_CONN = 0x002D;
inline constexpr uint16_t MGMT_OP_LOAD_IRKS = 0x0030;
inline constexpr uint16_t MGMT_OP_ADD_DEVICE = 0x0033;
inline constexpr uint16_t MGMT_OP_REMOVE_DEVICE = 0x0034;
inline constexpr uint16_t MGMT_OP_START_SERVICE_DISCOVERY = 0x003A;

// Events.
inline constexpr uint16_t MGMT_EV_CMD_COMPLETE = 0x0001;
inline constexpr uint16_t MGMT_EV_CMD_STATUS = 0x0002;
inline constexpr uint16_t MGMT_EV_INDEX_ADDED = 0x0004;
inline constexpr uint16_t MGMT_EV_INDEX_REMOVED = 0x0005;
inline constexpr uint16_t MGMT_EV_NEW_SETTINGS = 0x0006;
inline constexpr uint16_t MGMT_EV_NEW_LONG_TERM_KEY = 0x000A;
inline constexpr uint16_t MGMT_EV_DEVICE_CONNECTED = 0x000B;
inline constexpr uint16_t MGMT_EV_DEVICE_DISCONNECTED = 0x000C;
inline constexpr uint16_t MGMT_EV_USER_CONFIRM_REQUEST = 0x000F;
inline constexpr uint16_t MGMT_EV_USER_PASSKEY_REQUEST = 0x0010;
inline constexpr uint16_t MGMT_EV_DEVICE_FOUND = 0x0012;
inline constexpr uint16_t MGMT_EV_DISCOVERING = 0x0013;
inline constexpr uint16_t MGMT_EV_NEW_IRK = 0x0018;

// Set IO Capability and Pair Device: the router has a keyboard of sorts (it types the passkey).
inline constexpr uint8_t IO_CAPABILITY_KEYBOARD_ONLY = 0x02;

// Status codes of an answer.
inline constexpr uint8_t MGMT_STATUS_SUCCESS = 0x00;
inline constexpr uint8_t MGMT_STATUS_FAILED = 0x03;
inline constexpr uint8_t MGMT_STATUS_CONNECT_FAILED = 0x04;
inline constexpr uint8_t MGMT_STATUS_AUTH_FAILED = 0x05;
inline constexpr uint8_t MGMT_STATUS_TIMEOUT = 0x08;
inline constexpr uint8_t MGMT_STATUS_REJECTED = 0x0B;
inline constexpr uint8_t MGMT_STATUS_DISCONNECTED = 0x0E;
inline constexpr uint8_t MGMT_STATUS_NOT_POWERED = 0x0F;
inline constexpr uint8_t MGMT_STATUS_CANCELLED = 0x10;
inline constexpr uint8_t MGMT_STATUS_INVALID_INDEX = 0x11;
inline constexpr uint8_t MGMT_STATUS_ALREADY_PAIRED = 0x13;

// Bits of a controller's supported and current settings.
inline constexpr uint32_t MGMT_SETTING_POWERED = 0x00000001;
inline constexpr uint32_t MGMT_SETTING_BONDABLE = 0x00000010;
inline constexpr uint32_t MGMT_SETTING_SSP = 0x00000040;
inline constexpr uint32_t MGMT_SETTING_BREDR = 0x00000080;
inline constexpr uint32_t MGMT_SETTING_LE = 0x00000200;
inline constexpr uint32_t MGMT_SETTING_SECURE_CONN = 0x00000800;

// Read Controller Information's answer: address 6, version 1, manufacturer 2, supported
// settings 4, current settings 4, and more that is not read.
inline constexpr std::size_t mgmt_info_supported_offset = 9;
inline constexpr std::size_t mgmt_info_current_offset = 13;
inline constexpr uint16_t mgmt_info_min_length = 17;
// Device Disconnected's reason when the link ended because its encryption failed (the node had
// no key, or another one).
inline constexpr uint8_t MGMT_DISCONNECT_AUTH_FAILURE = 0x04;
// Add Device's actions.
inline constexpr uint8_t MGMT_ADD_DEVICE_AUTO_CONNECT = 0x02;
// The answer to a Set command of a setting (Set Powered, ...): the current settings.
inline constexpr uint16_t mgmt_settings_length = 4;
