// SPDX-License-Identifier: GPL-2.0-or-later
// Controller preparation for authentication over the management channel, the management status
// texts, and the opening of each exchange's client.
#include "auth/pairing.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "common/byteorder.h"
#include "common/descriptor.h"
#include "common/ioctl_request.h"
#include "eventloop/mainloop.h"
#include "eventloop/timer.h"
#include "mgmt/mgmt.h"
#include "settings/settings.h"

struct mgmt *mgmt_channel = nullptr;
bool controller_ready = false;
bool powered_by_management = false;

namespace
{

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

// Names handed as user data to the configuration callbacks, for their failure message.
char set_powered_name[] = "MGMT_OP_SET_POWERED";
char set_le_name[] = "MGMT_OP_SET_LE";
char set_ssp_name[] = "MGMT_OP_SET_SSP";
char set_secure_conn_name[] = "MGMT_OP_SET_SECURE_CONN";
char set_io_capability_name[] = "MGMT_OP_SET_IO_CAPABILITY";
char set_bondable_name[] = "MGMT_OP_SET_BONDABLE";

void *index_data(uint16_t index)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(index));
}

unsigned int data_index(void *user_data)
{
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(user_data));
}

// Whether the controller has a connection (a link, or one being made). Any raw HCI socket can
// ask; when it cannot be asked, it counts as carrying one.
bool controller_carries_links()
{
    const descriptor sock(socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, BTPROTO_HCI));
    alignas(hci_conn_list_req)
        uint8_t query[sizeof(hci_conn_list_req) + sizeof(hci_conn_info)] = {};
    auto *list = reinterpret_cast<hci_conn_list_req *>(query);
    list->dev_id = controller_index();
    list->conn_num = 1;
    return sock.get() < 0 ||
           ioctl(sock.get(), static_cast<ioctl_request>(HCIGETCONNLIST), list) < 0 ||
           list->conn_num > 0;
}

void config_command_complete(uint8_t status, uint16_t, const void *, void *user_data)
{
    if (status == MGMT_STATUS_SUCCESS)
        return;
    std::fprintf(stderr, "Configuration command %s failed - reason: %s\n",
                 static_cast<const char *>(user_data), mgmt_status_text(status));
    mainloop_quit();
}

// A power-off of this preparation may still be closing the device when its answer has come:
// the kernel (6.12, busy) then answers the power-on written after it with success but not
// powered, and closes the device after that. The power-on is written again a little later, a
// few times, before the controller counts as not powered.
inline constexpr int power_on_attempts = 10;
inline constexpr long power_on_pause_ms = 50;
bool powered_off_here = false;
int power_on_tries = 0;
descriptor power_on_timer{-1};

void power_on_complete(uint8_t status, uint16_t length, const void *param, void *user_data);

void send_power_on(uint16_t index)
{
    const uint8_t on = 0x01;
    ++power_on_tries;
    mgmt_send(mgmt_channel, MGMT_OP_SET_POWERED, index, 1, &on, power_on_complete,
              index_data(index), nullptr);
}

void power_on_pause_over(int fd, uint32_t, void *user_data)
{
    timer_drain(fd);
    mainloop_remove_fd(fd);
    power_on_timer.reset();
    send_power_on(static_cast<uint16_t>(data_index(user_data)));
}

bool power_on_later(unsigned int index)
{
    if (!powered_off_here || power_on_tries >= power_on_attempts)
        return false;
    power_on_timer.reset(timer_new());
    if (power_on_timer.get() < 0 || !timer_arm(power_on_timer.get(), power_on_pause_ms) ||
        mainloop_add_fd(power_on_timer.get(), EPOLLIN, power_on_pause_over,
                        index_data(static_cast<uint16_t>(index)), nullptr) < 0) {
        power_on_timer.reset();
        return false;
    }
    return true;
}

void power_on_complete(uint8_t status, uint16_t length, const void *param, void *user_data)
{
    const unsigned int index = data_index(user_data);
    if (status != MGMT_STATUS_SUCCESS)
        std::fprintf(stderr, "Powering on for index %u failed: %s\n", index,
                     mgmt_status_text(status));
    else if (param == nullptr || length < mgmt_settings_length)
        std::fprintf(stderr, "Powering on for index %u failed: %s\n", index, short_answer_text);
    else if ((get_le32(static_cast<const uint8_t *>(param)) & MGMT_SETTING_POWERED) == 0) {
        if (power_on_later(index))
            return;
        std::fputs("Controller is not powered\n", stderr);
    } else
        controller_ready = powered_by_management = true;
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
    if (param == nullptr || length < mgmt_info_min_length) {
        std::fprintf(stderr, "Reading info for index %u failed: %s\n", index, short_answer_text);
        mainloop_quit();
        return;
    }
    const auto *info = static_cast<const uint8_t *>(param);
    const uint32_t supported = get_le32(info + mgmt_info_supported_offset);
    const uint32_t current = get_le32(info + mgmt_info_current_offset);
    if ((supported & MGMT_SETTING_LE) == 0) {
        std::fputs("Low Energy support missing\n", stderr);
        mainloop_quit();
        return;
    }
    const bool secure_connections = (supported & MGMT_SETTING_SECURE_CONN) != 0;
    if (!secure_connections && secure_connections_only) {
        std::fputs("Secure Connections support missing: legacy pairing cannot be refused\n",
                   stderr);
        mainloop_quit();
        return;
    }
    if (!secure_connections)
        std::fputs("Secure Connections support missing: nodes pair with legacy pairing\n", stderr);

    // Every setting here can be changed while the controller is powered, without touching its
    // links, so a restart keeps every node linked. But a controller that was brought up outside
    // the management channel (hciconfig up) does not pair until the management channel has
    // powered it on once, and nothing tells such a controller apart: when it carries no link,
    // and so nothing is lost, it is powered off first, unless this process powered it on. Only what
    // differs is changed; the kernel tells the state of every setting but Secure Connections (on
    // and "only" look alike), which is set each time. The client copies parameters when it queues.
    // The commands are written one at a time, each after the previous answer, and a failure ends
    // the run before the next one goes out.
    const auto on_index = static_cast<uint16_t>(index);
    auto queue = [on_index](uint16_t opcode, uint8_t value, char *name) {
        mgmt_send(mgmt_channel, opcode, on_index, 1, &value, config_command_complete, name,
                  nullptr);
    };
    powered_off_here = (current & MGMT_SETTING_POWERED) != 0 && !powered_by_management &&
                       !controller_carries_links();
    power_on_tries = 0;
    if (powered_off_here)
        queue(MGMT_OP_SET_POWERED, 0x00, set_powered_name);
    if ((current & MGMT_SETTING_LE) == 0)
        queue(MGMT_OP_SET_LE, 0x01, set_le_name);
    if (secure_connections) {
        // A controller that also speaks BR/EDR refuses Secure Connections (Rejected) while
        // Secure Simple Pairing is off, and the kernel leaves that off until asked.
        if ((current & MGMT_SETTING_BREDR) != 0 && (supported & MGMT_SETTING_SSP) != 0 &&
            (current & MGMT_SETTING_SSP) == 0)
            queue(MGMT_OP_SET_SSP, 0x01, set_ssp_name);
        // Mode 1, never 2: the kernel's Secure Connections Only mode also fails every LE Secure
        // Connections pairing once the link is encrypted. Legacy pairing is refused here
        // instead, before the passkey is used (see passkey_request_event).
        queue(MGMT_OP_SET_SECURE_CONN, 0x01, set_secure_conn_name);
    }
    queue(MGMT_OP_SET_IO_CAPABILITY, IO_CAPABILITY_KEYBOARD_ONLY, set_io_capability_name);
    // Bonding: the node's keys are kept, so that it links again by encryption, without the
    // passkey, after a drop or a restart.
    if ((current & MGMT_SETTING_BONDABLE) == 0)
        queue(MGMT_OP_SET_BONDABLE, 0x01, set_bondable_name);
    // Answered at once, with nothing changed, when the controller is already powered.
    send_power_on(on_index);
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
