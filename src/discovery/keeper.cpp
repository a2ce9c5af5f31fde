// SPDX-License-Identifier: GPL-2.0-or-later
#include "discovery/keeper.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "auth/pairing.h"
#include "common/byteorder.h"
#include "discovery/match.h"
#include "eventloop/mainloop.h"
#include "eventloop/timer.h"
#include "mgmt/mgmt.h"

namespace
{

// No RSSI threshold; one UUID.
constexpr uint8_t rssi_threshold_none = 127;
constexpr std::size_t uuid128_bytes = 16;
constexpr std::size_t start_parameters_size = 4 + uuid128_bytes;
// A discovery that ends sooner than this after its start is started again only this long after.
constexpr long shortest_discovery_ms = 1000;

// The Bluetooth Base UUID 0000xxxx-0000-1000-8000-00805F9B34FB, least significant byte first; a
// 16-bit UUID goes into bytes 12 and 13.
constexpr std::array<uint8_t, uuid128_bytes> base_uuid = {
    0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Start Service Discovery: address type, RSSI threshold, UUID count (16 bits), the UUIDs. The
// kernel passes on only devices that list the IP Support Service.
constexpr std::array<uint8_t, start_parameters_size> start_parameters()
{
    std::array<uint8_t, start_parameters_size> bytes{discovery_type_le, rssi_threshold_none, 0x01,
                                                     0x00};
    for (std::size_t i = 0; i < uuid128_bytes; ++i)
        bytes[4 + i] = base_uuid[i];
    put_le16(bytes.data() + 4 + 12, ipsp_uuid);
    return bytes;
}

void start_complete(uint8_t status, uint16_t, const void *, void *user_data);
void stop_complete(uint8_t status, uint16_t, const void *, void *user_data);

void send_start(discovery_keeper &keeper)
{
    static constexpr std::array<uint8_t, start_parameters_size> parameters = start_parameters();
    keeper.start_pending =
        mgmt_send(mgmt_channel, MGMT_OP_START_SERVICE_DISCOVERY, keeper.index, parameters.size(),
                  parameters.data(), start_complete, &keeper, nullptr) != 0;
}

void send_stop(discovery_keeper &keeper)
{
    const uint8_t type = discovery_type_le;
    keeper.stop_pending = mgmt_send(mgmt_channel, MGMT_OP_STOP_DISCOVERY, keeper.index, 1, &type,
                                    stop_complete, &keeper, nullptr) != 0;
}

// What comes next once no answer is awaited: a start when one is wanted and none runs, soon or
// after the pause that a discovery that ended at once earns.
void settle(discovery_keeper &keeper)
{
    if (keeper.start_pending || keeper.stop_pending)
        return;
    if (keeper.running) {
        if (!keeper.wanted || keeper.refresh)
            send_stop(keeper);
        return;
    }
    if (!keeper.wanted || keeper.restart_due)
        return;
    const bool at_once = keeper.refresh;
    keeper.refresh = false;
    const int64_t ran = monotonic_ms() - keeper.started_at;
    if (!at_once && keeper.started_at != 0 && ran < shortest_discovery_ms) {
        keeper.restart_due =
            timer_arm(keeper.timer, static_cast<long>(shortest_discovery_ms - ran));
        if (keeper.restart_due)
            return;
    }
    send_start(keeper);
}

void start_complete(uint8_t status, uint16_t, const void *, void *user_data)
{
    auto &keeper = *static_cast<discovery_keeper *>(user_data);
    keeper.start_pending = false;
    if (status == MGMT_STATUS_SUCCESS) {
        keeper.running = true;
        keeper.started_at = monotonic_ms();
        if (keeper.said_status != 0)
            std::puts("Scanning again");
        keeper.said_status = 0;
        timer_arm(keeper.timer, keeper.window_ms);
        settle(keeper);
        return;
    }
    // Busy: another program's discovery (or a killed predecessor's, which the kernel ends
    // within its LE discovery time) runs; it is left alone, and tried again later.
    if (status != keeper.said_status && status != MGMT_STATUS_INVALID_INDEX)
        std::fprintf(stderr, "Enable scan failed: %s\n", mgmt_status_text(status));
    keeper.said_status = status;
    if (keeper.on_refused != nullptr)
        keeper.on_refused(status, keeper.user_data);
}

void stop_complete(uint8_t status, uint16_t, const void *, void *user_data)
{
    auto &keeper = *static_cast<discovery_keeper *>(user_data);
    keeper.stop_pending = false;
    keeper.running = false;
    // Rejected: the kernel had ended the discovery itself meanwhile.
    if (status != MGMT_STATUS_SUCCESS && status != MGMT_STATUS_REJECTED &&
        status != MGMT_STATUS_INVALID_INDEX)
        std::fprintf(stderr, "Disable scan failed: %s\n", mgmt_status_text(status));
    settle(keeper);
}

void discovering_event(uint16_t, uint16_t length, const void *param, void *user_data)
{
    auto &keeper = *static_cast<discovery_keeper *>(user_data);
    const auto *bytes = static_cast<const uint8_t *>(param);
    if (length < 2 || bytes[1] != 0x00)
        return;
    // Another program's discovery is over: the one that was refused may run now.
    if (!keeper.running && keeper.said_status != 0 && !keeper.start_pending) {
        settle(keeper);
        return;
    }
    if (bytes[0] != discovery_type_le)
        return;
    // Our own stop's end is its answer's business; another program's discovery is not ours.
    if (!keeper.running || keeper.stop_pending)
        return;
    keeper.running = false;
    timer_disarm(keeper.timer);
    settle(keeper);
}

void timer_expired(int fd, uint32_t, void *user_data)
{
    auto &keeper = *static_cast<discovery_keeper *>(user_data);
    if (timer_drain(fd) == 0)
        return;
    if (keeper.restart_due) {
        keeper.restart_due = false;
        settle(keeper);
        return;
    }
    // The window is over: stopped, and started again by the stop's answer.
    if (keeper.running && !keeper.stop_pending)
        send_stop(keeper);
}

} // namespace

bool discovery_keeper_open(discovery_keeper &keeper, uint16_t index, int window_seconds,
                           discovery_refused_func on_refused, void *user_data)
{
    keeper.index = index;
    keeper.window_ms = static_cast<long>(window_seconds) * 1000;
    keeper.on_refused = on_refused;
    keeper.user_data = user_data;
    keeper.timer = timer_new();
    if (keeper.timer < 0 ||
        mainloop_add_fd(keeper.timer, EPOLLIN, timer_expired, &keeper, nullptr) < 0) {
        std::perror("Could not set the scan window");
        discovery_keeper_close(keeper);
        return false;
    }
    mgmt_register(mgmt_channel, MGMT_EV_DISCOVERING, index, discovering_event, &keeper, nullptr);
    return true;
}

void discovery_keeper_want(discovery_keeper &keeper, bool on)
{
    keeper.wanted = on;
    if (!on && keeper.restart_due) {
        keeper.restart_due = false;
        timer_disarm(keeper.timer);
    }
    settle(keeper);
}

void discovery_keeper_refresh(discovery_keeper &keeper)
{
    if (!keeper.running && !keeper.start_pending)
        return; // none of ours runs: the kernel's own scan looks for the node
    keeper.refresh = true;
    settle(keeper);
}

void discovery_keeper_resume(discovery_keeper &keeper)
{
    if (!keeper.restart_due)
        return;
    keeper.restart_due = false;
    timer_disarm(keeper.timer);
    keeper.refresh = true;
    settle(keeper);
}

void discovery_keeper_retry(discovery_keeper &keeper)
{
    if (keeper.said_status != 0)
        settle(keeper);
}

bool discovery_keeper_may_run(const discovery_keeper &keeper)
{
    return keeper.running || keeper.start_pending || keeper.stop_pending;
}

void discovery_keeper_close(discovery_keeper &keeper)
{
    if (keeper.timer >= 0) {
        mainloop_remove_fd(keeper.timer);
        close(keeper.timer);
    }
    keeper.timer = -1;
}
