// SPDX-License-Identifier: GPL-2.0-or-later
#include "controller/controller.h"

#include <cstdio>
#include <cstring>

#include "auth/pairing.h"
#include "common/byteorder.h"
#include "eventloop/mainloop.h"
#include "mgmt/mgmt.h"
#include "settings/settings.h"

namespace
{

struct power_exchange {
    uint16_t index = 0;
    bool was_powered = false; // powered already: only Low Energy was off
    bool powered = false;     // the exchange left it powered with Low Energy on
};

void le_complete(uint8_t status, uint16_t, const void *, void *user_data)
{
    auto *exchange = static_cast<power_exchange *>(user_data);
    if (status != MGMT_STATUS_SUCCESS) {
        std::fprintf(stderr, "Configuration command MGMT_OP_SET_LE failed - reason: %s\n",
                     mgmt_status_text(status));
        mainloop_quit();
    } else if (exchange->was_powered) {
        exchange->powered = true;
        mainloop_quit();
    }
}

void powered_complete(uint8_t status, uint16_t length, const void *param, void *user_data)
{
    auto *exchange = static_cast<power_exchange *>(user_data);
    if (status != MGMT_STATUS_SUCCESS)
        std::fprintf(stderr, "Powering on for index %u failed: %s\n", exchange->index,
                     mgmt_status_text(status));
    else if (param == nullptr || length < mgmt_settings_length ||
             (get_le32(static_cast<const uint8_t *>(param)) & MGMT_SETTING_POWERED) == 0)
        std::fputs("Controller is not powered\n", stderr);
    else
        exchange->powered = powered_by_management = true;
    mainloop_quit();
}

void info_complete(uint8_t status, uint16_t length, const void *param, void *user_data)
{
    auto *exchange = static_cast<power_exchange *>(user_data);
    if (status != MGMT_STATUS_SUCCESS || param == nullptr || length < mgmt_info_min_length) {
        std::fprintf(stderr, "Reading info for index %u failed: %s\n", exchange->index,
                     status != MGMT_STATUS_SUCCESS ? mgmt_status_text(status) : "<short answer>");
        mainloop_quit();
        return;
    }
    const auto *info = static_cast<const uint8_t *>(param);
    if ((get_le32(info + mgmt_info_supported_offset) & MGMT_SETTING_LE) == 0) {
        std::fputs("Low Energy support missing\n", stderr);
        mainloop_quit();
        return;
    }
    const uint32_t current = get_le32(info + mgmt_info_current_offset);
    const bool le_on = (current & MGMT_SETTING_LE) != 0;
    exchange->was_powered = (current & MGMT_SETTING_POWERED) != 0;
    if (exchange->was_powered && le_on) {
        exchange->powered = true;
        mainloop_quit();
        return;
    }
    const uint8_t on = 0x01;
    if (!le_on)
        mgmt_send(mgmt_channel, MGMT_OP_SET_LE, exchange->index, 1, &on, le_complete, exchange,
                  nullptr);
    // Only a power-on of its own tells this process that the management channel's power-on ran.
    if (!exchange->was_powered)
        mgmt_send(mgmt_channel, MGMT_OP_SET_POWERED, exchange->index, 1, &on, powered_complete,
                  exchange, nullptr);
}

struct index_wait {
    uint16_t index = 0;
    bool back = false;
};

void index_added(uint16_t index, uint16_t, const void *, void *user_data)
{
    auto *wait = static_cast<index_wait *>(user_data);
    if (index != wait->index)
        return;
    wait->back = true;
    mainloop_quit();
}

// The list answers what is there already; the Index Added events that follow it (the kernel sends
// them to a socket only once it has asked for the list) tell what comes.
void index_list_complete(uint8_t status, uint16_t length, const void *param, void *user_data)
{
    auto *wait = static_cast<index_wait *>(user_data);
    if (status != MGMT_STATUS_SUCCESS || param == nullptr || length < 2) {
        std::fprintf(stderr, "Reading the controller list failed: %s\n",
                     status != MGMT_STATUS_SUCCESS ? mgmt_status_text(status) : "<short answer>");
        mainloop_quit();
        return;
    }
    const auto *list = static_cast<const uint8_t *>(param);
    const unsigned count = get_le16(list);
    for (unsigned i = 0; i < count && 2u + 2 * i + 2 <= length; ++i)
        if (get_le16(list + 2 + 2 * i) == wait->index) {
            wait->back = true;
            mainloop_quit();
            return;
        }
}

} // namespace

bool power_on_controller(uint16_t index)
{
    open_mgmt_channel();
    power_exchange exchange{index};
    if (mgmt_send(mgmt_channel, MGMT_OP_READ_INFO, index, 0, nullptr, info_complete, &exchange,
                  nullptr) == 0) {
        std::fputs("Failed to read index list\n", stderr);
        return false;
    }
    mainloop_run();
    return exchange.powered;
}

bool wait_for_controller(uint16_t index)
{
    // Whoever powers the controller that comes back, it is not yet this process.
    powered_by_management = false;
    open_mgmt_channel();
    index_wait wait{index};
    mgmt_register(mgmt_channel, MGMT_EV_INDEX_ADDED, MGMT_INDEX_NONE, index_added, &wait, nullptr);
    if (mgmt_send(mgmt_channel, MGMT_OP_READ_INDEX_LIST, MGMT_INDEX_NONE, 0, nullptr,
                  index_list_complete, &wait, nullptr) == 0) {
        std::fputs("Failed to read index list\n", stderr);
        return false;
    }
    // A stop that came before the loop was set up would not end its wait; one that comes from
    // here on does.
    if (!stop_requested())
        mainloop_run();
    return wait.back && !stop_requested();
}
