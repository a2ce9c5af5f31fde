#include "discovery/scan.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "auth/credentials.h"
#include "discovery/match.h"
#include "eventloop/mainloop.h"
#include "settings/settings.h"
#include "whitelist/whitelist.h"

namespace
{

// Active scanning, 10 ms interval and window (no pause), public address, accept all.
constexpr uint8_t scan_type_active = 0x01;
constexpr uint16_t scan_timing = 0x0010;
constexpr uint8_t own_address_public = 0x00;
constexpr uint8_t filter_accept_all = 0x00;
constexpr int hci_timeout_ms = 10000;

int set_scan_parameters(int dd)
{
    return hci_le_set_scan_parameters(dd, scan_type_active, htobs(scan_timing), htobs(scan_timing),
                                      own_address_public, filter_accept_all, hci_timeout_ms);
}

// Turns scanning off; false after reporting the failure.
bool disable_scan(int dd)
{
    if (hci_le_set_scan_enable(dd, 0x00, 0x01, hci_timeout_ms) < 0) {
        std::perror("Disable scan failed");
        return false;
    }
    return true;
}

void install_stop_handler()
{
    struct sigaction action {
    };
    action.sa_handler = stop_signal_handler;
    action.sa_flags = SA_NOCLDSTOP; // no SA_RESTART: a SIGINT must break poll and read
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

// Mode 1 compares against the wireless configuration as it is now, not as it was at start.
bool refresh_credentials(match_params &params, void *)
{
    if (read_wifi_credentials() == -1) {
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
    if (number == SIGINT)
        mainloop_quit();
}

bool scan_for_node(int dd, int window, node_address &node_out, bool use_whitelist,
                   scan_pass_over_func pass_over, void *user_data)
{
    if (set_scan_parameters(dd) < 0) {
        // A scanner killed mid-scan leaves the controller scanning, and the controller then
        // refuses new parameters until scanning is switched off; whatever that answers, the
        // parameters get one more try.
        hci_le_set_scan_enable(dd, 0x00, 0x01, hci_timeout_ms);
        if (set_scan_parameters(dd) < 0) {
            std::perror("Set scan parameters failed");
            return false;
        }
    }
    if (hci_le_set_scan_enable(dd, 0x01, 0x01, hci_timeout_ms) < 0) {
        std::perror("Enable scan failed");
        return false;
    }

    struct hci_filter saved {
    };
    socklen_t saved_length = sizeof saved;
    if (getsockopt(dd, SOL_HCI, HCI_FILTER, &saved, &saved_length) < 0) {
        std::puts("Could not get socket options");
        disable_scan(dd);
        return false;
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
        install_stop_handler();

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
            const int ready = poll(&watch, 1, remaining * 1000);
            if (ready < 0) {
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
                if (errno == EINTR && stop_signal != SIGINT)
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
            if (match.verdict != match_verdict::accepted)
                continue;

            // With duplicate filtering on, the controller reports an advertiser only once per
            // scan, so a node passed over here leaves the rest of the window to the others.
            const node_address node{match.address, match.type};
            if (pass_over != nullptr && pass_over(node, user_data))
                continue;

            node_out = node;
            if (!use_whitelist || node_in_whitelist(match.address.c_str())) {
                result = true;
                break;
            }
            sleep(1);
            --remaining;
        }
    }
    setsockopt(dd, SOL_HCI, HCI_FILTER, &saved, sizeof saved);

    if (!disable_scan(dd))
        return false;
    return result;
}
