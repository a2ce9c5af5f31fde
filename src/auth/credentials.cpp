// SPDX-License-Identifier: GPL-2.0-or-later
#include "auth/credentials.h"

#include "settings/settings.h"

#include <cstdio>
#include <cstring>
#include <memory>

char node_ssid[node_ssid_max + 1];
int node_ssid_len;
char node_passkey[node_passkey_digits + 1];

namespace
{

// A refusal that names its cause itself: no errno text after it, which would be whatever an
// earlier call left.
void say(const char *message)
{
    std::fprintf(stderr, "%s\n", message);
}

} // namespace

int set_node_credentials(const char *name, const char *key)
{
    if (name == nullptr || key == nullptr) {
        say("SSID and Key cannot be empty");
        return -1;
    }

    // The name is stored before the key is judged: a refused key still leaves the new name.
    std::size_t length = strnlen(name, node_ssid_max);
    std::memcpy(node_ssid, name, length);
    node_ssid[length] = '\0';
    node_ssid_len = static_cast<int>(length);

    for (std::size_t i = 0; i < node_passkey_digits; ++i) {
        if (key[i] < '0' || key[i] > '9') { // also stops at the terminating NUL of a short key
            say("Key has to have 6 numeric character");
            return -1;
        }
    }
    std::memcpy(node_passkey, key, node_passkey_digits);
    node_passkey[node_passkey_digits] = '\0';
    return 0;
}

namespace
{

struct pipe_closer {
    void operator()(FILE *stream) const { pclose(stream); }
};

// Runs `uci get wireless.@wifi-iface[N].OPTION` and copies its first output line, without its
// trailing newline, into value (64 bytes, zero-filled by the caller). False after a report.
bool read_uci_option(const char *option, char (&value)[64], const char *start_failed,
                     const char *not_found)
{
    char command[64];
    std::snprintf(command, sizeof command, "uci get wireless.@wifi-iface[%d].%s", wifi_instance,
                  option);

    std::unique_ptr<FILE, pipe_closer> output(popen(command, "r"));
    if (!output) {
        std::perror(start_failed);
        return false;
    }
    char line[63] = {};
    if (std::fgets(line, sizeof line, output.get()) == nullptr) {
        // uci printed nothing: the option is not set (uci itself has said why on stderr).
        say(not_found);
        return false;
    }
    // uci ends its value with a newline; the last character is dropped unseen.
    std::size_t length = std::strlen(line);
    if (length > 0)
        std::memcpy(value, line, length - 1);
    return true;
}

} // namespace

int read_wifi_credentials()
{
    char name[64] = {};
    char key[64] = {};

    if (!read_uci_option("ssid", name, "Failed to read SSID", "Cannot found UCI SSID"))
        return -1;
    if (!read_uci_option("key", key, "Failed to read KEY", "Cannot found UCI KEY"))
        return -1;
    int result = set_node_credentials(name, key);
    explicit_bzero(key, sizeof key);
    return result;
}
