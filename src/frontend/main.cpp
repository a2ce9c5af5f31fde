// SPDX-License-Identifier: GPL-2.0-or-later
#include "auth/credentials.h"
#include "frontend/commands.h"
#include "frontend/daemon.h"
#include "frontend/syslog_output.h"
#include "settings/settings.h"
#include "settings/stop.h"
#include "whitelist/whitelist.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

// A message that names its cause itself: no errno text after it, which would be whatever an
// earlier call left.
void say(const char *message)
{
    std::fprintf(stderr, "%s\n", message);
}

[[noreturn]] void option_error(const char *message)
{
    say(message);
    std::exit(status_option_error);
}

// A word on the command line that is neither an option, an option's argument, a command word
// nor a command's parameter: a typing error, which must not start a daemon.
[[noreturn]] void stray_word(const char *what, const char *word)
{
    std::fprintf(stderr, "quillond: %s '%s'\n", what, word);
    print_usage();
    std::exit(status_option_error);
}

// An option's number: decimal digits only, and no more than fits. False for anything else (a
// sign, blanks, letters, nothing at all).
bool parse_number(const char *text, int &value)
{
    if (text == nullptr || *text == '\0')
        return false;
    long long number = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        number = number * 10 + (*c - '0');
        if (number > INT_MAX)
            return false;
    }
    value = static_cast<int>(number);
    return true;
}

// The command word by its whole name; null when the word is none.
const command *find_command(const char *word)
{
    for (const command *row = command_table; row->name != nullptr; ++row)
        if (std::strcmp(row->name, word) == 0)
            return row;
    return nullptr;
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
        say("Key is required. Format SSID:PASSKEY e.g. SSID:407192");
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
    bool wait_for_it = false;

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
            int value = 0;
            if (!parse_number(optarg, value))
                option_error("Interval should be between 0 ~ 30 seconds");
            std::printf("Set scanning window to %d\n", value);
            if (value < 1 || value > 30)
                option_error("Interval should be between 0 ~ 30 seconds");
            scan_window = value;
            break;
        }
        case 't': {
            int value = 0;
            if (!parse_number(optarg, value))
                option_error("Interval should be between 0 ~ 300 seconds");
            std::printf("Set scanning interval to %d\n", value);
            if (value < 1 || value > 300)
                option_error("Interval should be between 0 ~ 300 seconds");
            scan_interval = value;
            break;
        }
        case 'n':
            if (!parse_number(optarg, wifi_instance))
                option_error("WiFi instance should be a number, 0 or more");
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
        case 'v':
            std::puts("Verbose");
            verbose = true;
            break;
        case option_wait_for_controller:
            std::puts("Wait for the controller");
            wait_for_it = true;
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

    // What is left is the command word (the program's own name, for a link named after one, or
    // the first element that getopt_long left over: it moves them behind the options) and its
    // parameter, and nothing else. An option's argument is the user's text (a network name, an
    // interface name) and never a command word: `-a clearwlnet:123456` must start the daemon.
    const command *chosen = find_command(argv[0]);
    int next = optind;
    if (chosen == nullptr && next < argc) {
        chosen = find_command(argv[next]);
        if (chosen == nullptr)
            stray_word("unknown command", argv[next]);
        ++next;
    }
    const char *parameter = nullptr;
    if (chosen != nullptr && chosen->takes_parameter && next < argc)
        parameter = argv[next++];
    if (next < argc)
        stray_word("unexpected argument", argv[next]);

    if (auth_mode == 1 && read_wifi_credentials() == -1)
        option_error("Cannot read Wifi configuration.");

    if (chosen != nullptr)
        return chosen->handler(parameter) ? status_ok : status_failed;

    // Whatever keeps the daemon from running is said while the terminal is still there, and in
    // its exit status, with -d as without.
    const bool default_interface = interface == nullptr;
    if (default_interface)
        interface = "hci0";
    // A service started before its controller is there (a USB dongle that comes up late, or is
    // plugged in later) waits for it; by hand a missing controller is an error at once.
    if (wait_for_it && !await_controller_named(interface))
        return stop_requested() ? status_ok : status_failed;
    const int controller = open_controller(interface);
    if (controller < 0)
        return status_failed;
    if (use_whitelist && !whitelist_readable())
        return status_failed;
    // The preparation too: a controller that cannot do what authentication needs is said here,
    // in the exit status, with -d as without.
    if (auth_mode != 0)
        prepare_for_authentication();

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

    if (default_interface)
        std::puts("Run 6lowpan on default interface hci0");
    else
        std::printf("Run 6lowpan on interface %s\n", interface);
    run_daemon(controller, interface, use_whitelist);
    return status_ok;
}
