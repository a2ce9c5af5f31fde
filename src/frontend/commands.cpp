// SPDX-License-Identifier: GPL-2.0-or-later
#include "frontend/commands.h"

#include "link/lowpan.h"
#include "whitelist/whitelist.h"

#include <cstdio>

// Holds the command line as data: the program compares a word with each row's name until the null
// one, then calls that row's handler, while getopt_long reads the option table. The last field
// decides whether a following word is consumed: "addwl X" passes X to the handler, but "lswl X" is
// refused as an unexpected argument. The usage text is written out by hand and reads neither
// table, so a new row needs its line there too.
const command command_table[] = {
    {"addwl", addwl, "Add device into white list", true},
    {"rmwl", rmwl, "Remove device from white list", true},
    {"clearwl", clearwl, "Clear the white list", false},
    {"lswl", lswl, "List the white list", false},
    {"lscon", lscon, "List the 6lowpan connections", false},
    {nullptr, nullptr, nullptr, false},
};

// The two names with a blank can only be given as one argument element holding the blank; they
// stay for the scripts that already use them.
const option long_options[] = {
    {"device", required_argument, nullptr, 'i'},
    {"use-whitelist", no_argument, nullptr, 'W'},
    {"scanning window", required_argument, nullptr, 'w'},
    {"scanning interval", required_argument, nullptr, 't'},
    {"wifi", required_argument, nullptr, 'n'},
    {"authentication", optional_argument, nullptr, 'a'},
    {"daemonize", no_argument, nullptr, 'd'},
    {"help", no_argument, nullptr, 'h'},
    {"sc-only", no_argument, nullptr, 'S'},
    {"verbose", no_argument, nullptr, 'v'},
    {"wait-for-controller", no_argument, nullptr, option_wait_for_controller},
    {nullptr, 0, nullptr, 0},
};

void print_usage()
{
    std::puts("quillond ver 1.0.0");
    std::puts("Usage:\n\tquillond [options] <command> [command parameters]");
    std::puts("Options:\n"
              "\t--help\tDisplay help\n"
              "\t-i dev\tSet the HCI device. Default is hci0\n"
              "\t-t scanning interval\tSet the scanning interval. Default value is 10 seconds\n"
              "\t-w scanning window\tSet the scanning window. Default value is 5 seconds\n"
              "\t-W\tOnly scan the device in white list\n"
              "\t-a\tAuthentication of node.\tFormat SSID:KEY (e.g. OpenWRT:407192) else first "
              "WiFi configuration is used\n"
              "\t-n\tSet the WiFi instance. Default is 0\n"
              "\t-S\tRefuse nodes without LE Secure Connections (legacy pairing gives the "
              "passkey away)\n"
              "\t-v\tSay why each node that advertises the IP Support Service is passed over\n"
              "\t--wait-for-controller\tWait for a controller that is not there yet\n"
              "\t-d\tDaemonize");
    std::puts("Commands:\n"
              "\taddwl\t[BDADDR]\tAdd device into white list\n"
              "\trmwl\t[BDADDR]\tRemove device into white list\n"
              "\tclearwl\t\t\tClear the content of white list\n"
              "\tlswl\t\t\tList the content of white list\n"
              "\tlscon\t\t\tList the 6lowpan connections");
}
