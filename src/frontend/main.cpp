#include "auth/credentials.h"
#include "frontend/commands.h"
#include "frontend/daemon.h"
#include "frontend/syslog_output.h"
#include "settings/settings.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Exit statuses: a refused option is 255; a command, or the daemon, that reported a failure
// is 1, so scripts never mistake a failure for success.
constexpr int status_ok = 0;
constexpr int status_failed = 1;
constexpr int status_option_error = 255;

[[noreturn]] void option_error(const char *message)
{
    std::perror(message);
    std::exit(status_option_error);
}

// Handles the argument of -a: NAME:KEY stores the credentials now, nothing means they come from
// the wireless configuration after parsing.
void parse_authentication(int argc, char **argv)
{
    char *argument = optarg;
    if (argument == nullptr && optind < argc && argv[optind][0] != '-')
        argument = argv[optind++];

    if (argument == nullptr) {
        auth_mode = 1;
        return;
    }

    char name[64] = {};
    char key[64] = {};
    const char *name_part = std::strtok(argument, ":");
    char *key_part = std::strtok(nullptr, ":");
    if (name_part != nullptr)
        std::strncpy(name, name_part, sizeof name - 1);
    if (key_part != nullptr) {
        std::strncpy(key, key_part, node_passkey_digits);
        // Any local user can read /proc/PID/cmdline: keep the passkey out of it.
        std::memset(key_part, 'x', std::strlen(key_part));
    }

    if (key_part == nullptr) {
        std::perror("Key is required. Format SSID:PASSKEY e.g. SSID:407192");
        option_error("Cannot read authentication configuration. Use SSID:PASSKEY syntax.");
    }
    int stored = set_node_credentials(name, key);
    explicit_bzero(key, sizeof key);
    if (stored == -1)
        option_error("Cannot read authentication configuration. Use SSID:PASSKEY syntax.");
    auth_mode = 2;
}

} // namespace

int main(int argc, char **argv)
{
    const char *interface = nullptr;
    bool use_whitelist = false;
    bool daemonize = false;

    int result;
    while ((result = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        switch (result) {
        case 'i':
            std::printf("Use hci interface: %s\n", optarg);
            interface = optarg;
            break;
        case 'W':
            std::puts("use white list");
            use_whitelist = true;
            break;
        case 'w': {
            int value = std::atoi(optarg);
            std::printf("Set scanning window to %d\n", value);
            if (value < 1 || value > 30)
                option_error("Interval should be between 0 ~ 30 seconds");
            scan_window = value;
            break;
        }
        case 't': {
            int value = std::atoi(optarg);
            std::printf("Set scanning interval to %d\n", value);
            if (value < 1 || value > 300)
                option_error("Interval should be between 0 ~ 300 seconds");
            scan_interval = value;
            break;
        }
        case 'n':
            wifi_instance = std::atoi(optarg);
            std::printf("Use WiFi interface: %d\n", wifi_instance);
            break;
        case 'd':
            std::puts("Daemonize");
            daemonize = true;
            break;
        case 'a':
            parse_authentication(argc, argv);
            break;
        case 'S':
            std::puts("Secure Connections only");
            secure_connections_only = true;
            break;
        case 'h':
            print_usage();
            std::exit(status_ok);
        default:
            // getopt_long has already named the unknown option or the missing argument.
            print_usage();
            std::exit(status_option_error);
        }
    }

    if (auth_mode == 1 && read_wifi_credentials() == -1)
        option_error("Cannot read Wifi configuration.");

    // The first element that begins with a command word runs it, with the next such element as
    // its parameter. Only the program's name counts and the elements that are neither options
    // nor option arguments, which getopt_long has moved to the end, from optind on. An option's
    // argument is the user's text (a network name, an interface name) and may begin with a
    // command word: `-a clearwlnet:123456` must start the daemon, not clear the whitelist.
    auto after = [](int i) { return i == 0 ? std::max(optind, 1) : i + 1; };
    for (int i = 0; i < argc; i = after(i)) {
        for (const command *row = command_table; row->name != nullptr; ++row) {
            if (std::strncmp(row->name, argv[i], std::strlen(row->name)) == 0) {
                const char *parameter = after(i) < argc ? argv[after(i)] : nullptr;
                std::exit(row->handler(parameter) ? status_ok : status_failed);
            }
        }
    }

    if (daemonize) {
        // The parent ends inside daemon() without flushing; the echo lines belong to it.
        std::fflush(stdout);
        if (daemon(0, 0) == -1) {
            std::printf("Failed to daemonize: %s", std::strerror(errno));
            return status_failed;
        }
        // Without a terminal the lines would go to /dev/null.
        send_output_to_syslog();
    }

    if (interface != nullptr) {
        std::printf("Run 6lowpan on interface %s\n", interface);
    } else {
        std::puts("Run 6lowpan on default interface hci0");
        interface = "hci0";
    }
    run_daemon(interface, use_whitelist);
    return status_ok;
}
