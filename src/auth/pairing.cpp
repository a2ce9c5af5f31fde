// Controller preparation and passkey pairing over the management channel. Each exchange opens
// a fresh client and runs the main loop once; the callbacks below end the run.
#include "auth/pairing.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "auth/credentials.h"
#include "common/address.h"
#include "eventloop/mainloop.h"
#include "link/lowpan.h"
#include "mgmt/mgmt.h"
#include "settings/settings.h"

struct mgmt *mgmt_channel = nullptr;
bool controller_ready = false;

namespace
{

inline constexpr uint16_t MGMT_OP_READ_INFO = 0x0004;
inline constexpr uint16_t MGMT_OP_SET_POWERED = 0x0005;
inline constexpr uint16_t MGMT_OP_SET_LE = 0x000D;
inline constexpr uint16_t MGMT_OP_SET_IO_CAPABILITY = 0x0018;
inline constexpr uint16_t MGMT_OP_PAIR_DEVICE = 0x0019;
inline constexpr uint16_t MGMT_OP_USER_PASSKEY_REPLY = 0x001E;
inline constexpr uint16_t MGMT_OP_USER_PASSKEY_NEG_REPLY = 0x001F;
inline constexpr uint16_t MGMT_EV_USER_PASSKEY_REQUEST = 0x0010;

inline constexpr uint32_t MGMT_SETTING_POWERED = 0x00000001;
inline constexpr uint32_t MGMT_SETTING_LE = 0x00000200;

inline constexpr uint8_t IO_CAPABILITY_KEYBOARD_ONLY = 0x02;

// Fixed fields that the callbacks read: address 6, version 1, manufacturer 2, supported
// settings 4 in the controller information; current settings 4 after power-on; the address at
// the start of the pair-device answer; address and address type in a passkey request.
inline constexpr uint16_t read_info_min_length = 13;
inline constexpr size_t read_info_supported_offset = 9;
inline constexpr uint16_t settings_length = 4;
inline constexpr uint16_t passkey_request_length = 7;
inline constexpr uint16_t passkey_reply_length = 11;

// Stands where a status text would be when a successful answer lacks the fields it must carry.
inline constexpr char short_answer_text[] = "<short answer>";

constexpr const char *status_texts[] = {
    "Success",
    "Unknown Command",
    "Not Connected",
    "Failed",
    "Connect Failed",
    "Authentication Failed",
    "Not Paired",
    "No Resources",
    "Timeout",
    "Already Connected",
    "Busy",
    "Rejected",
    "Not Supported",
    "Invalid Parameters",
    "Disconnected",
    "Not Powered",
    "Cancelled",
    "Invalid Index",
    "Blocked through rfkill",
    "Already Paired",
    "Permission Denied",
};

// The node that the current pairing run is for, and how the run ended for it.
struct pairing_target {
    uint8_t address[address_bytes] = {}; // least significant byte first, as on the wire
    address_type type = address_type::le_public;
    bool linked = false; // paired, and its connect request written
};
pairing_target current_pairing;

// Names handed as user data to the configuration callbacks, for their failure message.
char set_powered_name[] = "MGMT_OP_SET_POWERED";
char set_le_name[] = "MGMT_OP_SET_LE";
char set_io_capability_name[] = "MGMT_OP_SET_IO_CAPABILITY";

uint16_t controller_index()
{
    return static_cast<uint16_t>(dev_id);
}

void *index_data(uint16_t index)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(index));
}

unsigned int data_index(void *user_data)
{
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(user_data));
}

uint32_t get_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_le32(uint8_t *p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The number that the passkey's digits spell; leading zeros carry no value.
uint32_t passkey_value()
{
    uint32_t value = 0;
    for (size_t i = 0; i < node_passkey_digits; ++i) {
        const char c = node_passkey[i];
        if (c < '0' || c > '9')
            break;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value;
}

void config_command_complete(uint8_t status, uint16_t, const void *, void *user_data)
{
    if (status == MGMT_STATUS_SUCCESS)
        return;
    std::fprintf(stderr, "Configuration command %s failed - reason: %s\n",
                 static_cast<const char *>(user_data), mgmt_status_text(status));
    mainloop_quit();
}

void power_on_complete(uint8_t status, uint16_t length, const void *param, void *user_data)
{
    const unsigned int index = data_index(user_data);
    if (status != MGMT_STATUS_SUCCESS)
        std::fprintf(stderr, "Powering on for index %u failed: %s\n", index,
                     mgmt_status_text(status));
    else if (param == nullptr || length < settings_length)
        std::fprintf(stderr, "Powering on for index %u failed: %s\n", index, short_answer_text);
    else if ((get_le32(static_cast<const uint8_t *>(param)) & MGMT_SETTING_POWERED) == 0)
        std::fputs("Controller is not powered\n", stderr);
    else
        controller_ready = true;
    mainloop_quit();
}

void read_info_complete(uint8_t status, uint16_t length, const void *param, void *user_data)
{
    const unsigned int index = data_index(user_data);
    if (status != MGMT_STATUS_SUCCESS) {
        std::fprintf(stderr, "Reading info for index %u failed: %s\n", index,
                     mgmt_status_text(status));
        mainloop_quit();
        return;
    }
    if (param == nullptr || length < read_info_min_length) {
        std::fprintf(stderr, "Reading info for index %u failed: %s\n", index, short_answer_text);
        mainloop_quit();
        return;
    }
    const uint32_t supported =
        get_le32(static_cast<const uint8_t *>(param) + read_info_supported_offset);
    if ((supported & MGMT_SETTING_LE) == 0) {
        std::fputs("Low Energy support missing\n", stderr);
        mainloop_quit();
        return;
    }

    // The client copies parameters when it queues, so one byte serves all four commands. They
    // are written one at a time, each after the previous answer, and a failure ends the run
    // before the next one goes out.
    const auto on_index = static_cast<uint16_t>(index);
    uint8_t value = 0x00;
    mgmt_send(mgmt_channel, MGMT_OP_SET_POWERED, on_index, 1, &value, config_command_complete,
              set_powered_name, nullptr);
    value = 0x01;
    mgmt_send(mgmt_channel, MGMT_OP_SET_LE, on_index, 1, &value, config_command_complete,
              set_le_name, nullptr);
    value = IO_CAPABILITY_KEYBOARD_ONLY;
    mgmt_send(mgmt_channel, MGMT_OP_SET_IO_CAPABILITY, on_index, 1, &value, config_command_complete,
              set_io_capability_name, nullptr);
    value = 0x01;
    mgmt_send(mgmt_channel, MGMT_OP_SET_POWERED, on_index, 1, &value, power_on_complete,
              index_data(on_index), nullptr);
}

void passkey_request_event(uint16_t index, uint16_t length, const void *param, void *user_data)
{
    // Without the address there is nothing to answer; the kernel's own pairing timeout then ends
    // the pairing with a failure.
    if (param == nullptr || length < passkey_request_length)
        return;
    const auto *target = static_cast<const pairing_target *>(user_data);
    const auto *request = static_cast<const uint8_t *>(param);
    // Every device that asks during this run would otherwise learn the network's passkey.
    if (std::memcmp(request, target->address, address_bytes) != 0 ||
        request[address_bytes] != mgmt_address_type(target->type)) {
        mgmt_reply(mgmt_channel, MGMT_OP_USER_PASSKEY_NEG_REPLY, index, passkey_request_length,
                   param, nullptr, nullptr, nullptr);
        return;
    }
    uint8_t reply[passkey_reply_length];
    std::memcpy(reply, param, passkey_request_length);
    put_le32(reply + passkey_request_length, passkey_value());
    mgmt_reply(mgmt_channel, MGMT_OP_USER_PASSKEY_REPLY, index, passkey_reply_length, reply,
               nullptr, nullptr, nullptr);
}

void pair_device_complete(uint8_t status, uint16_t length, const void *param, void *user_data)
{
    auto *target = static_cast<pairing_target *>(user_data);
    // An answer without the address names no node to connect: a failed pairing like any other.
    if (status == MGMT_STATUS_SUCCESS && param != nullptr && length >= address_bytes) {
        const auto *bytes = static_cast<const uint8_t *>(param);
        const node_address node{
            format_address(std::span<const uint8_t, address_bytes>(bytes, address_bytes)),
            target->type};
        target->linked = connect_and_report(node);
    }
    mainloop_quit();
}

} // namespace

const char *mgmt_status_text(uint8_t status)
{
    if (status < std::size(status_texts))
        return status_texts[status];
    return "<unknown status>";
}

void open_mgmt_channel()
{
    // The previous client's watch left the loop when its run ended: releasing it only runs
    // destroy callbacks and closes its socket.
    if (mgmt_channel != nullptr) {
        mgmt_unref(mgmt_channel);
        mgmt_channel = nullptr;
    }
    mainloop_init();
    mgmt_channel = mgmt_new_default();
    if (mgmt_channel == nullptr) {
        std::fputs("Failed to open management socket\n", stderr);
        std::exit(EXIT_FAILURE);
    }
}

void prepare_controller()
{
    open_mgmt_channel();
    const uint16_t index = controller_index();
    if (mgmt_send(mgmt_channel, MGMT_OP_READ_INFO, index, 0, nullptr, read_info_complete,
                  index_data(index), nullptr) == 0) {
        std::fputs("Failed to read index list\n", stderr);
        std::exit(EXIT_FAILURE);
    }
    mainloop_run();
    if (!controller_ready) {
        std::perror("Could not initialize authentication");
        std::exit(EXIT_FAILURE);
    }
}

bool pair_node(const node_address &node)
{
    open_mgmt_channel();
    const uint16_t index = controller_index();
    current_pairing = {};
    parse_address(node.address.view(), current_pairing.address);
    current_pairing.type = node.type;
    mgmt_register(mgmt_channel, MGMT_EV_USER_PASSKEY_REQUEST, index, passkey_request_event,
                  &current_pairing, nullptr);
    uint8_t request[address_bytes + 2];
    std::memcpy(request, current_pairing.address, address_bytes);
    request[address_bytes] = mgmt_address_type(node.type);
    request[address_bytes + 1] = IO_CAPABILITY_KEYBOARD_ONLY;
    // Only the pair-device answer ends the run, so without a queued request the run would wait
    // for a SIGINT. Quit first: the run then only tears the watch and the epoll instance down.
    if (mgmt_send(mgmt_channel, MGMT_OP_PAIR_DEVICE, index, sizeof request, request,
                  pair_device_complete, &current_pairing, nullptr) == 0)
        mainloop_quit();
    mainloop_run();
    return current_pairing.linked;
}
