#include "discovery/scan.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "auth/credentials.h"
#include "common/ioctl_request.h"
#include "discovery/match.h"
#include "eventloop/mainloop.h"
#include "mgmt/mgmt.h"
#include "settings/settings.h"
#include "settings/stop.h"
#include "whitelist/whitelist.h"

namespace
{

// Active scanning, 10 ms interval and window (no pause), public address, accept all.
constexpr uint8_t scan_type_active = 0x01;
constexpr uint16_t scan_timing = 0x0010;
constexpr uint8_t own_address_public = 0x00;
constexpr uint8_t filter_accept_all = 0x00;
constexpr int hci_timeout_ms = 10000;

// The kernel's link type of an LE connection in the connection list (libbluetooth names only the
// BR/EDR ones).
constexpr uint8_t le_link = 0x80;

// Confirm Name is valid only while a discovery runs: the kernel answers Failed when none does,
// and Invalid Parameters for a device that a running discovery has not found. Asking it about
// the all-zero address changes nothing either way.
constexpr uint16_t mgmt_op_confirm_name = 0x0025;
constexpr uint8_t mgmt_status_invalid_params = 0x0D;
constexpr int probe_unanswered = -1;

int set_scan_parameters(int dd)
{
    return hci_le_set_scan_parameters(dd, scan_type_active, htobs(scan_timing), htobs(scan_timing),
                                      own_address_public, filter_accept_all, hci_timeout_ms);
}

// Reports a failed HCI step, unless the controller is gone: then the daemon says so once.
void report_failure(const char *what)
{
    if (!controller_gone_error(errno))
        std::perror(what);
}

// Turns scanning off; false after reporting the failure.
bool disable_scan(int dd)
{
    const signals_held held(stop_signals()); // as around the exchanges of the scan's start
    if (hci_le_set_scan_enable(dd, 0x00, 0x01, hci_timeout_ms) < 0) {
        report_failure("Disable scan failed");
        return false;
    }
    return true;
}

enum class scan_owner : uint8_t { ours, kernel, unknown };

// The kernel scans while it makes an LE connection: for a pending 6LoWPAN connect it scans until
// the node shows up. Such a connection stands in the list, not yet connected.
scan_owner owner_by_connections(int dd)
{
    alignas(hci_conn_list_req) uint8_t buffer[connection_list_size] = {};
    auto *list = reinterpret_cast<hci_conn_list_req *>(buffer);
    if (request_connection_list(dd, list) < 0)
        return scan_owner::unknown;
    const auto *entries = reinterpret_cast<const hci_conn_info *>(buffer + sizeof *list);
    for (uint16_t i = 0; i < list->conn_num && i < connection_list_room; ++i) {
        const uint16_t state = entries[i].state;
        if (entries[i].type == le_link &&
            (state == BT_OPEN || state == BT_CONNECT || state == BT_CONNECT2))
            return scan_owner::kernel;
    }
    return scan_owner::ours;
}

void probe_complete(uint8_t status, uint16_t, const void *, void *user_data)
{
    *static_cast<int *>(user_data) = status;
    mainloop_quit();
}

// Another program's discovery (bluetoothd, btmgmt find) makes the kernel scan as well.
scan_owner owner_by_discovery()
{
    int status = probe_unanswered;
    mainloop_init();
    struct mgmt *client = mgmt_new_default();
    if (client == nullptr) {
        mainloop_run(); // only takes the fresh epoll instance down again
        return scan_owner::unknown;
    }
    uint8_t params[8] = {}; // address 00:00:00:00:00:00, LE public, name known
    params[6] = BDADDR_LE_PUBLIC;
    params[7] = 0x01;
    if (mgmt_send(client, mgmt_op_confirm_name, static_cast<uint16_t>(dev_id), sizeof params,
                  params, probe_complete, &status, nullptr) == 0)
        mainloop_quit();
    // The kernel answers management commands as it takes them; nothing here waits on the air.
    mainloop_run();
    mgmt_unref(client);
    if (status == MGMT_STATUS_FAILED)
        return scan_owner::ours;
    if (status == mgmt_status_invalid_params)
        return scan_owner::kernel;
    return scan_owner::unknown;
}

// Whether the scan that refuses our parameters can only be a leftover of ours (a scanner killed
// mid-scan leaves the controller scanning). Switching off a scan of the kernel's own would end
// it for good: a node it waits for would not be linked until someone scans again.
bool leftover_scan(int dd)
{
    const scan_owner by_connections = owner_by_connections(dd);
    if (by_connections != scan_owner::ours)
        return false;
    return owner_by_discovery() == scan_owner::ours;
}

// Sets the scan parameters; a controller still scanning for a killed predecessor is switched
// off first. False after reporting the failure.
bool start_parameters(int dd)
{
    if (set_scan_parameters(dd) == 0)
        return true;
    // The controller refuses (EIO, Command Disallowed) while anyone scans.
    if (errno == EIO) {
        if (leftover_scan(dd)) {
            hci_le_set_scan_enable(dd, 0x00, 0x01, hci_timeout_ms);
            if (set_scan_parameters(dd) == 0)
                return true;
        } else {
            errno = EIO; // the message names the refusal, not what the look-around left
        }
    }
    report_failure("Set scan parameters failed");
    return false;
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

bool controller_gone_error(int error)
{
    // ENODEV: the device number names none any more. EPIPE: the socket's device was unregistered.
    // EBADFD: the socket has no device left.
    return error == ENODEV || error == EPIPE || error == EBADFD;
}

bool scan_for_node(int dd, int window, node_address &node_out, bool use_whitelist,
                   scan_pass_over_func pass_over, void *user_data)
{
    install_stop_handler(SIGINT);
    install_stop_handler(SIGTERM);
    install_stop_handler(SIGHUP);

    struct hci_filter saved {
    };
    {
        // An HCI command exchange that a stop signal cut short would leave the controller in a
        // state nobody knows (scanning switched on with its answer unread). Held back, the
        // signal arrives right after and the scan's wait takes it.
        const signals_held held(stop_signals());
        if (!start_parameters(dd))
            return false;
        if (hci_le_set_scan_enable(dd, 0x01, 0x01, hci_timeout_ms) < 0) {
            report_failure("Enable scan failed");
            return false;
        }

        socklen_t saved_length = sizeof saved;
        if (getsockopt(dd, SOL_HCI, HCI_FILTER, &saved, &saved_length) < 0) {
            std::puts("Could not get socket options");
            disable_scan(dd);
            return false;
        }
    }

    bool result = false;
    struct hci_filter filter {
    };
    hci_filter_clear(&filter);
    hci_filter_set_ptype(HCI_EVENT_PKT, &filter);
    hci_filter_set_event(EVT_LE_META_EVENT, &filter);
    if (setsockopt(dd, SOL_HCI, HCI_FILTER, &filter, sizeof filter) < 0) {
        std::puts("Could not set socket options");
    } else {
        match_params params;
        params.auth_mode = auth_mode;
        params.company_id = node_company_id;
        params.ssid = {reinterpret_cast<const uint8_t *>(node_ssid),
                       static_cast<std::size_t>(node_ssid_len)};
        params.refresh = refresh_credentials;

        int remaining = window;
        uint8_t event[hci_event_buffer_size];
        for (;;) {
            if (remaining <= 0)
                break;
            std::memset(event, 0, sizeof event);
            struct pollfd watch {
                dd, POLLIN, 0
            };
            // Every stop request ends the scan here, wherever in the scan it came.
            const int ready = poll_unless_stopped(&watch, 1, remaining * 1000);
            if (ready < 0) {
                // A service manager's SIGTERM (or a SIGHUP) is an orderly stop, not a failure to
                // report.
                if (errno != EINTR || (stop_signal != SIGTERM && stop_signal != SIGHUP))
                    std::puts("poll hci dev error");
                break;
            }
            if (ready == 0 || !(watch.revents & POLLIN))
                break;

            ssize_t length;
            for (;;) {
                length = read(dd, event, sizeof event);
                if (length >= 0)
                    break;
                if (errno == EINTR && !stop_requested())
                    continue;
                if (errno == EAGAIN)
                    continue;
                break;
            }
            if (length < 0)
                break;

            const match_result match =
                match_report({event, static_cast<std::size_t>(length)}, params);
            if (match.verdict == match_verdict::not_advertising)
                break;
            // A stop during the report (the uci read of mode 1) is taken at the wait.
            if (stop_requested() || match.verdict != match_verdict::accepted)
                continue;

            // With duplicate filtering on, the controller reports an advertiser only once per
            // scan, so a node passed over here leaves the rest of the window to the others.
            const node_address node{match.address, match.type};
            if (pass_over != nullptr && pass_over(node, user_data))
                continue;

            node_out = node;
            const whitelist_answer answer =
                use_whitelist ? node_in_whitelist(match.address.c_str()) : whitelist_answer::listed;
            // Nor is a node taken after a stop that came during the lookup's waits; one that
            // could not be looked up in time is passed over like a linked one.
            if (stop_requested() || answer == whitelist_answer::busy)
                continue;
            if (answer == whitelist_answer::listed) {
                result = true;
                break;
            }
            poll_unless_stopped(nullptr, 0, 1000);
            --remaining;
        }
    }
    setsockopt(dd, SOL_HCI, HCI_FILTER, &saved, sizeof saved);

    if (!disable_scan(dd))
        return false;
    return result;
}
