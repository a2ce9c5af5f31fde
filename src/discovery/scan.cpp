// SPDX-License-Identifier: GPL-2.0-or-later
// The scan runs as one main loop run per discovery: the kernel's LE discovery for the IP Support
// Service is started over the management channel, its Device Found events are matched as they
// come, a timer watched by the loop holds the window, and the discovery is stopped again before
// the run ends. The kernel arbitrates its own scans (a connection it makes, another program's
// discovery) around it, which a raw HCI scan beside it cannot.
#include "discovery/scan.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "auth/credentials.h"
#include "auth/pairing.h"
#include "common/byteorder.h"
#include "common/descriptor.h"
#include "common/ioctl_request.h"
#include "discovery/match.h"
#include "eventloop/mainloop.h"
#include "mgmt/mgmt.h"
#include "settings/settings.h"
#include "settings/stop.h"
#include "whitelist/whitelist.h"

namespace
{

// LE discovery, public and random addresses alike; no RSSI threshold; one UUID.
constexpr uint8_t discovery_type_le = 0x06;
constexpr uint8_t rssi_threshold_none = 127;
constexpr std::size_t uuid128_bytes = 16;
constexpr std::size_t start_parameters_size = 4 + uuid128_bytes;

// How long the kernel may take, once the window is over, to answer what is still outstanding. It
// answers management commands as it carries them out, within a fraction of a second.
constexpr timespec answer_grace{2, 0};

// The kernel's link type of an LE connection in the connection list (libbluetooth names only the
// BR/EDR ones).
constexpr uint8_t le_link = 0x80;

// The Bluetooth Base UUID 0000xxxx-0000-1000-8000-00805F9B34FB, least significant byte first; a
// 16-bit UUID goes into bytes 12 and 13.
constexpr std::array<uint8_t, uuid128_bytes> base_uuid = {
    0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Start Service Discovery: address type, RSSI threshold, UUID count (16 bits), the UUIDs.
constexpr std::array<uint8_t, start_parameters_size> start_parameters()
{
    std::array<uint8_t, start_parameters_size> bytes{discovery_type_le, rssi_threshold_none, 0x01,
                                                     0x00};
    for (std::size_t i = 0; i < uuid128_bytes; ++i)
        bytes[4 + i] = base_uuid[i];
    put_le16(bytes.data() + 4 + 12, ipsp_uuid);
    return bytes;
}

// The nodes on which this scan has decided, so that each is weighed once per scan, as a
// controller's duplicate filter reports each advertiser once per scan: a node passed over, or
// refused by the whitelist, is not looked at again when the kernel's discovery is started anew;
// nor does a stranger's name in mode 1 run the uci query again and again. When it is full the
// oldest entry gives way.
constexpr std::size_t seen_capacity = 32;
struct seen_table {
    std::array<node_address, seen_capacity> entries{};
    std::size_t count = 0;
    std::size_t next = 0;

    bool holds(const node_address &node) const
    {
        for (std::size_t i = 0; i < count; ++i)
            if (entries[i].type == node.type &&
                same_address(entries[i].address.view(), node.address.view()))
                return true;
        return false;
    }
    void add(const node_address &node)
    {
        entries[next] = node;
        next = (next + 1) % seen_capacity;
        if (count < seen_capacity)
            ++count;
    }
};

// One main loop run around one discovery of ours.
struct discovery_run {
    match_params *match = nullptr;
    scan_pass_over_func pass_over = nullptr;
    void *user_data = nullptr;
    seen_table *seen = nullptr;
    int timer = -1;

    bool start_pending = false; // a Start Service Discovery awaits its answer
    bool running = false;       // a discovery of ours runs, as far as the kernel has said
    bool stop_pending = false;  // a Stop Discovery awaits its answer
    bool ending = false;        // window over or node found: nothing more is taken or started
    bool in_grace = false;      // the timer now counts the grace for the last answers
    bool stop_failed = false;   // the discovery could not be switched off
    bool found = false;
    node_address node;
};

// A failed management step, unless the controller is gone: the daemon then says so once.
void report_failure(const char *what, uint8_t status)
{
    if (status != MGMT_STATUS_INVALID_INDEX)
        std::fprintf(stderr, "%s: %s\n", what, mgmt_status_text(status));
}

void start_complete(uint8_t status, uint16_t, const void *, void *user_data);
void stop_complete(uint8_t status, uint16_t, const void *, void *user_data);

void send_start(discovery_run &run)
{
    const std::array<uint8_t, start_parameters_size> parameters = start_parameters();
    run.start_pending = true;
    if (mgmt_send(mgmt_channel, MGMT_OP_START_SERVICE_DISCOVERY, controller_index(),
                  parameters.size(), parameters.data(), start_complete, &run, nullptr) == 0) {
        run.start_pending = false;
        run.ending = true;
        mainloop_quit();
    }
}

void send_stop(discovery_run &run)
{
    const uint8_t type = discovery_type_le;
    run.stop_pending = true;
    if (mgmt_send(mgmt_channel, MGMT_OP_STOP_DISCOVERY, controller_index(), 1, &type, stop_complete,
                  &run, nullptr) == 0) {
        run.stop_pending = false;
        run.stop_failed = true;
        mainloop_quit();
    }
}

// Ends the run: once nothing awaits an answer and no discovery of ours runs any more.
void conclude(discovery_run &run)
{
    run.ending = true;
    if (run.start_pending || run.stop_pending)
        return; // their answers come back here
    if (run.running) {
        send_stop(run);
        return;
    }
    mainloop_quit();
}

void start_complete(uint8_t status, uint16_t, const void *, void *user_data)
{
    auto &run = *static_cast<discovery_run *>(user_data);
    run.start_pending = false;
    if (status == MGMT_STATUS_SUCCESS) {
        run.running = true;
        if (run.ending)
            conclude(run);
        return;
    }
    // Busy: another program's discovery (or a killed predecessor's, which the kernel ends within
    // its LE discovery time) runs; it is left alone and this scan skipped.
    report_failure("Enable scan failed", status);
    conclude(run);
}

void stop_complete(uint8_t status, uint16_t, const void *, void *user_data)
{
    auto &run = *static_cast<discovery_run *>(user_data);
    run.stop_pending = false;
    run.running = false;
    // Rejected: the kernel had ended the discovery itself in the meantime.
    if (status != MGMT_STATUS_SUCCESS && status != MGMT_STATUS_REJECTED) {
        report_failure("Disable scan failed", status);
        run.stop_failed = true;
    }
    conclude(run);
}

void discovering_event(uint16_t, uint16_t length, const void *param, void *user_data)
{
    auto &run = *static_cast<discovery_run *>(user_data);
    const auto *bytes = static_cast<const uint8_t *>(param);
    if (length < 2 || bytes[0] != discovery_type_le || bytes[1] != 0x00)
        return;
    // Our own stop's end is its answer's business.
    if (!run.running || run.stop_pending)
        return;
    // The kernel ends an LE discovery after about ten seconds; the window may be longer.
    run.running = false;
    if (run.ending)
        conclude(run);
    else
        send_start(run);
}

void device_found_event(uint16_t, uint16_t length, const void *param, void *user_data)
{
    auto &run = *static_cast<discovery_run *>(user_data);
    if (run.ending)
        return;
    const std::optional<found_device> device =
        parse_device_found({static_cast<const uint8_t *>(param), static_cast<std::size_t>(length)});
    if (!device || run.seen->holds(device->node))
        return;
    const match_verdict verdict = match_advertising(device->data, *run.match);
    // A stop during the report (the uci read of mode 1) has ended the run: nothing is taken.
    if (stop_requested())
        return;
    run.seen->add(device->node);
    if (verdict != match_verdict::accepted)
        return;
    if (run.pass_over != nullptr && run.pass_over(device->node, run.user_data))
        return;
    run.found = true;
    run.node = device->node;
    conclude(run);
}

// The controller is gone (unplugged, its driver ended): nothing more will be answered for it,
// and the daemon's device check says so once.
void index_removed_event(uint16_t, uint16_t, const void *, void *user_data)
{
    auto &run = *static_cast<discovery_run *>(user_data);
    run.start_pending = run.stop_pending = run.running = false;
    run.found = false;
    conclude(run);
}

void arm_timer(int timer, const timespec &when, int flags)
{
    const itimerspec setting{{0, 0}, when};
    timerfd_settime(timer, flags, &setting, nullptr);
}

void timer_expired(int fd, uint32_t, void *user_data)
{
    auto &run = *static_cast<discovery_run *>(user_data);
    uint64_t expirations = 0;
    if (read(fd, &expirations, sizeof expirations) < 0 && errno == EAGAIN)
        return;
    if (run.in_grace) {
        // The kernel left something unanswered: whether scanning is off is not known.
        if (run.start_pending)
            report_failure("Enable scan failed", MGMT_STATUS_TIMEOUT);
        else if (run.stop_pending)
            report_failure("Disable scan failed", MGMT_STATUS_TIMEOUT);
        if (run.start_pending || run.stop_pending || run.running)
            run.stop_failed = true;
        mainloop_quit();
        return;
    }
    run.in_grace = true;
    arm_timer(run.timer, answer_grace, 0);
    conclude(run);
}

timespec now_monotonic()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

bool before(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// A fresh client with the scan's subscriptions and its timer in the loop, ready to run.
void open_run(discovery_run &run)
{
    open_mgmt_channel();
    mgmt_register(mgmt_channel, MGMT_EV_DEVICE_FOUND, controller_index(), device_found_event, &run,
                  nullptr);
    mgmt_register(mgmt_channel, MGMT_EV_DISCOVERING, controller_index(), discovering_event, &run,
                  nullptr);
    mgmt_register(mgmt_channel, MGMT_EV_INDEX_REMOVED, controller_index(), index_removed_event,
                  &run, nullptr);
    mainloop_add_fd(run.timer, EPOLLIN, timer_expired, &run, nullptr);
}

// A stop request cut the run short while a discovery of ours may run: it is switched off in an
// exchange of its own, which no further signal cuts short.
void stop_after_signal(const discovery_run &cut, int timer)
{
    const signals_held held(stop_signals());
    discovery_run run;
    run.match = cut.match;
    run.seen = cut.seen;
    run.timer = timer;
    run.running = true;
    run.ending = true;
    run.in_grace = true;
    open_run(run);
    arm_timer(timer, answer_grace, 0);
    send_stop(run);
    mainloop_run();
}

// One discovery until a node is found, the window is over, or a stop request. False when no
// node was found or scanning could not be switched off after it.
bool discover_until(const timespec &deadline, discovery_run &run)
{
    arm_timer(run.timer, deadline, TFD_TIMER_ABSTIME);
    open_run(run);
    send_start(run);
    // A stop that came before the loop was ready would not have ended it.
    if (!stop_requested())
        mainloop_run();
    if (stop_requested()) {
        if (run.running || run.start_pending)
            stop_after_signal(run, run.timer);
        return false;
    }
    return run.found && !run.stop_failed;
}

// Mode 1 compares against the wireless configuration as it is now, not as it was at start.
bool refresh_credentials(match_params &params, void *)
{
    if (read_wifi_credentials() == -1) {
        // A stop that cut the uci read short is no configuration fault.
        if (!stop_requested())
            std::perror("Cannot read Wifi configuration.");
        return false;
    }
    params.ssid = {reinterpret_cast<const uint8_t *>(node_ssid),
                   static_cast<std::size_t>(node_ssid_len)};
    return true;
}

// The scan ends on a stop request; a terminal's SIGINT says so as it always has, a service
// manager's SIGTERM (or a SIGHUP) is an orderly stop, not a failure to report.
bool ended_by_stop()
{
    if (!stop_requested())
        return false;
    if (stop_signal == SIGINT)
        std::puts("poll hci dev error");
    return true;
}

} // namespace

void stop_signal_handler(int number)
{
    stop_signal = number;
    if (number == SIGINT || number == SIGTERM || number == SIGHUP)
        mainloop_quit();
}

void install_stop_handler(int number)
{
    struct sigaction action {
    };
    action.sa_handler = stop_signal_handler;
    action.sa_flags = SA_NOCLDSTOP; // no SA_RESTART: a stop must break poll and read
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
}

int request_connection_list(int fd, hci_conn_list_req *list)
{
    list->dev_id = static_cast<uint16_t>(dev_id);
    list->conn_num = connection_list_room;
    return ioctl(fd, static_cast<ioctl_request>(HCIGETCONNLIST), list);
}

bool le_connection_under_way(int fd, const node_address &node)
{
    uint8_t address[address_bytes];
    if (!parse_address(node.address.view(), address))
        return false;
    alignas(hci_conn_list_req) uint8_t buffer[connection_list_size] = {};
    auto *list = reinterpret_cast<hci_conn_list_req *>(buffer);
    if (request_connection_list(fd, list) < 0)
        return false;
    const auto *entries = reinterpret_cast<const hci_conn_info *>(buffer + sizeof *list);
    for (uint16_t i = 0; i < list->conn_num && i < connection_list_room; ++i) {
        const hci_conn_info &entry = entries[i];
        const uint16_t state = entry.state;
        // Scanned for and connected (BT_CONNECT), set up (BT_CONFIG), or up (BT_CONNECTED)
        // while the 6LoWPAN channel over it is being opened; only one being taken down is not.
        if (entry.type == le_link && std::memcmp(&entry.bdaddr, address, address_bytes) == 0 &&
            state != BT_DISCONN && state != BT_CLOSED)
            return true;
    }
    return false;
}

bool controller_gone_error(int error)
{
    // ENODEV: the device number names none any more. EPIPE: the socket's device was unregistered.
    // EBADFD: the socket has no device left.
    return error == ENODEV || error == EPIPE || error == EBADFD;
}

bool scan_for_node(int window, node_address &node_out, bool use_whitelist,
                   scan_pass_over_func pass_over, void *user_data)
{
    install_stop_handler(SIGINT);
    install_stop_handler(SIGTERM);
    install_stop_handler(SIGHUP);

    timespec deadline = now_monotonic();
    deadline.tv_sec += window;

    const descriptor timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (timer.get() < 0) {
        std::perror("Could not set the scan window");
        return false;
    }

    match_params params;
    params.auth_mode = auth_mode;
    params.company_id = node_company_id;
    params.ssid = {reinterpret_cast<const uint8_t *>(node_ssid),
                   static_cast<std::size_t>(node_ssid_len)};
    params.refresh = refresh_credentials;

    seen_table seen;
    for (;;) {
        if (ended_by_stop())
            return false;
        discovery_run run;
        run.match = &params;
        run.pass_over = pass_over;
        run.user_data = user_data;
        run.seen = &seen;
        run.timer = timer.get();
        const bool found = discover_until(deadline, run);
        if (ended_by_stop() || !found)
            return false;

        // The discovery is off: the lookup may wait, and the pairing or connect comes next.
        node_out = run.node;
        const whitelist_answer answer =
            use_whitelist ? node_in_whitelist(run.node.address.c_str()) : whitelist_answer::listed;
        // Nor is a node taken after a stop that came during the lookup's waits.
        if (ended_by_stop())
            return false;
        if (answer == whitelist_answer::listed)
            return true;
        // One that could not be looked up in time is passed over like a linked one: the scan
        // goes on at once with the rest of the window.
        if (answer == whitelist_answer::busy) {
            if (!before(now_monotonic(), deadline))
                return false;
            continue;
        }
        poll_unless_stopped(nullptr, 0, 1000);
        if (!before(now_monotonic(), deadline)) {
            ended_by_stop();
            return false;
        }
    }
}
