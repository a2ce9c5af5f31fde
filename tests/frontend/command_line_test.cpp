// SPDX-License-Identifier: GPL-2.0-or-later
// The command line as a user types it: options and their echo lines, -a credentials, the usage
// text and the choice of command word.
#include "harness.h"
#include "test_emulator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <thread>

namespace
{

using namespace std::chrono_literals;
using harness::run;

const std::string usage =
    "quillond ver 1.0.0\n"
    "Usage:\n\tquillond [options] <command> [command parameters]\n"
    "Options:\n\t--help\tDisplay help\n\t-i dev\tSet the HCI device. Default is hci0\n"
    "\t-t scanning interval\tSet the scanning interval. Default value is 10 seconds\n"
    "\t-w scanning window\tSet the scanning window. Default value is 5 seconds\n"
    "\t-W\tOnly scan the device in white list\n"
    "\t-a\tAuthentication of node.\tFormat SSID:KEY (e.g. OpenWRT:407192) else first WiFi "
    "configuration is used\n"
    "\t-n\tSet the WiFi instance. Default is 0\n"
    "\t-S\tRefuse nodes without LE Secure Connections (legacy pairing gives the passkey away)\n"
    "\t-v\tSay why each node that advertises the IP Support Service is passed over\n"
    "\t--wait-for-controller\tWait for a controller that is not there yet\n"
    "\t-d\tDaemonize\n"
    "Commands:\n\taddwl\t[BDADDR]\tAdd device into white list\n"
    "\trmwl\t[BDADDR]\tRemove device into white list\n"
    "\tclearwl\t\t\tClear the content of white list\n"
    "\tlswl\t\t\tList the content of white list\n"
    "\tlscon\t\t\tList the 6lowpan connections\n";

const std::map<std::string, std::string> wifi = {
    {"wireless.@wifi-iface[0].ssid", "OpenWrt\n"},
    {"wireless.@wifi-iface[0].key", "40719233\n"},
};

// The messages name their causes; no errno text follows them.
const std::string key_required = "Key is required. Format SSID:PASSKEY e.g. SSID:407192\n";
const std::string bad_auth = "Cannot read authentication configuration. Use SSID:PASSKEY syntax.\n";
const std::string bad_key = "Key has to have 6 numeric character\n";
const std::string bad_wifi = "Cannot read Wifi configuration.\n";
const std::string bad_interval = "Interval should be between 0 ~ 300 seconds\n";
const std::string bad_window = "Interval should be between 0 ~ 30 seconds\n";
const std::string bad_instance = "WiFi instance should be a number, 0 or more\n";

struct option_case {
    const char *name;
    std::vector<std::string> args;
    std::map<std::string, std::string> uci;
    std::string out;
    std::string err;
    int status;
};

void PrintTo(const option_case &c, std::ostream *os)
{
    *os << c.name;
}

// Every successful case names lscon, which with an empty listing prints nothing: what is left
// on standard output is the options' own echo.
const option_case option_cases[] = {
    {"limits_accepted",
     {"-t", "300", "-w", "30", "lscon"},
     {},
     "Set scanning interval to 300\nSet scanning window to 30\n",
     "",
     0},
    {"lowest_accepted",
     {"-t", "1", "-w", "1", "lscon"},
     {},
     "Set scanning interval to 1\nSet scanning window to 1\n",
     "",
     0},
    {"interval_too_long",
     {"-t", "301", "lscon"},
     {},
     "Set scanning interval to 301\n",
     bad_interval,
     255},
    {"interval_zero", {"-t", "0", "lscon"}, {}, "Set scanning interval to 0\n", bad_interval, 255},
    {"window_too_long", {"-w", "31", "lscon"}, {}, "Set scanning window to 31\n", bad_window, 255},
    {"window_zero", {"-w", "0", "lscon"}, {}, "Set scanning window to 0\n", bad_window, 255},
    // A number is decimal digits and nothing else, and no larger than fits: what is no number is
    // refused with the option's own message, without an echo of a value it does not have.
    {"interval_text", {"-t", "abc", "lscon"}, {}, "", bad_interval, 255},
    {"interval_trailing_letters", {"-t", "5abc", "lscon"}, {}, "", bad_interval, 255},
    {"interval_wraps_around", {"-t", "4294967306", "lscon"}, {}, "", bad_interval, 255},
    {"interval_empty", {"-t", "", "lscon"}, {}, "", bad_interval, 255},
    {"interval_sign", {"-t", "+5", "lscon"}, {}, "", bad_interval, 255},
    {"interval_blank", {"-t", " 5", "lscon"}, {}, "", bad_interval, 255},
    {"window_negative", {"-w", "-5", "lscon"}, {}, "", bad_window, 255},
    {"window_hexadecimal", {"-w", "0x5", "lscon"}, {}, "", bad_window, 255},
    {"window_leading_zeros", {"-w", "007", "lscon"}, {}, "Set scanning window to 7\n", "", 0},
    {"wifi_instance", {"-n", "2", "lscon"}, {}, "Use WiFi interface: 2\n", "", 0},
    {"wifi_instance_negative", {"-n", "-3", "lscon"}, {}, "", bad_instance, 255},
    {"wifi_instance_text", {"-n", "abc", "lscon"}, {}, "", bad_instance, 255},
    {"wifi_instance_too_large", {"-n", "2147483648", "lscon"}, {}, "", bad_instance, 255},
    {"short_flags",
     {"-i", "hci1", "-W", "-d", "lscon"},
     {},
     "Use hci interface: hci1\nuse white list\nDaemonize\n",
     "",
     0},
    {"long_names",
     {"--device=hci2", "--use-whitelist", "--wifi", "2", "--daemonize", "lscon"},
     {},
     "Use hci interface: hci2\nuse white list\nUse WiFi interface: 2\nDaemonize\n",
     "",
     0},
    {"secure_connections_only",
     {"-S", "--sc-only", "-a", "net:123456", "lscon"},
     {},
     "Secure Connections only\nSecure Connections only\n",
     "",
     0},
    {"verbose_and_wait",
     {"-v", "--verbose", "--wait-for-controller", "lscon"},
     {},
     "Verbose\nVerbose\nWait for the controller\n",
     "",
     0},
    {"long_names_with_a_blank",
     {"--scanning interval=20", "--scanning window=3", "lscon"},
     {},
     "Set scanning interval to 20\nSet scanning window to 3\n",
     "",
     0},

    {"auth_next_element", {"-a", "net:123456", "lscon"}, {}, "", "", 0},
    {"auth_attached", {"-anet:123456", "lscon"}, {}, "", "", 0},
    {"auth_long_form", {"--authentication=net:123456", "lscon"}, {}, "", "", 0},
    {"auth_eight_digits", {"-a", "net:12345678", "lscon"}, {}, "", "", 0},
    {"auth_extra_separators", {"-a", "::net::123456:junk", "lscon"}, {}, "", "", 0},
    {"auth_five_digits", {"-a", "net:12345", "lscon"}, {}, "", bad_key + bad_auth, 255},
    {"auth_letter_in_key", {"-a", "net:12a456", "lscon"}, {}, "", bad_key + bad_auth, 255},
    {"auth_without_separator", {"-a", "net", "lscon"}, {}, "", key_required + bad_auth, 255},
    {"auth_long_form_empty", {"--authentication=", "lscon"}, {}, "", key_required + bad_auth, 255},
    // A bare -a takes the next element unless it is an option, even a command word.
    {"auth_takes_command_word", {"-a", "lswl"}, {}, "", key_required + bad_auth, 255},
    {"auth_before_option", {"-a", "-d", "lscon"}, wifi, "Daemonize\n", "", 0},
    {"auth_last", {"lscon", "-a"}, wifi, "", "", 0},
    {"auth_before_option_no_wifi",
     {"-a", "-d", "lscon"},
     {},
     "Daemonize\n",
     "Cannot found UCI SSID\n" + bad_wifi,
     255},
    {"auth_last_no_wifi_key",
     {"lscon", "-a"},
     {{"wireless.@wifi-iface[0].ssid", "OpenWrt\n"}},
     "",
     "Cannot found UCI KEY\n" + bad_wifi,
     255},
    {"auth_last_bad_wifi_key",
     {"lscon", "-a"},
     {{"wireless.@wifi-iface[0].ssid", "OpenWrt\n"}, {"wireless.@wifi-iface[0].key", "4071\n"}},
     "",
     bad_key + bad_wifi,
     255},
    {"auth_other_wifi_instance",
     {"-n", "1", "-a", "-W", "lscon"},
     {{"wireless.@wifi-iface[1].ssid", "Guest\n"}, {"wireless.@wifi-iface[1].key", "123456\n"}},
     "Use WiFi interface: 1\nuse white list\n",
     "",
     0},

    {"help", {"-h", "lscon"}, {}, usage, "", 0},
    {"long_help", {"--help"}, {}, usage, "", 0},
};

class options : public harness::sandboxed, public ::testing::WithParamInterface<option_case>
{
};

TEST_P(options, echo_store_or_refuse)
{
    const option_case &c = GetParam();
    harness::set_uci(c.uci);
    harness::result r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    // A refused option stops before any command runs.
    if (c.status == 255) {
        EXPECT_FALSE(harness::exists(harness::whitelist_file));
    }
}

INSTANTIATE_TEST_SUITE_P(command_line, options, ::testing::ValuesIn(option_cases),
                         harness::case_name());

struct unknown_case {
    const char *name;
    std::vector<std::string> args;
    const char *diagnostic; // what the library's message names
};

void PrintTo(const unknown_case &c, std::ostream *os)
{
    *os << c.name;
}

const unknown_case unknown_cases[] = {
    {"unknown_short", {"-x", "lscon"}, "x"},
    {"unknown_long", {"--bogus", "lscon"}, "bogus"},
    {"missing_argument", {"lscon", "-t"}, "t"},
    {"missing_long_argument", {"lscon", "--device"}, "device"},
};

class unknown_options : public harness::sandboxed,
                        public ::testing::WithParamInterface<unknown_case>
{
};

// The library names the fault; the program adds the usage text and fails with 255 without
// running the command.
TEST_P(unknown_options, print_usage_and_fail)
{
    const unknown_case &c = GetParam();
    harness::write_file(harness::control_file, "00:aa:01:01:00:01 (type 1)\n");
    harness::result r = run(c.args);
    EXPECT_EQ(r.out, usage);
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex(std::string("quillond: [^\n]*") + c.diagnostic + "[^\n]*\n")))
        << r.err;
    EXPECT_EQ(r.status, 255);
}

INSTANTIATE_TEST_SUITE_P(command_line, unknown_options, ::testing::ValuesIn(unknown_cases),
                         harness::case_name());

struct dispatch_case {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

void PrintTo(const dispatch_case &c, std::ostream *os)
{
    *os << c.name;
}

const char stored[] = "{\n\taddress=\"00:11:22:33:44:55\"\n}\n";
const char listing[] = "00:aa:01:01:00:01 (type 1)\n";

// With one stored address and one linked node, which command ran shows on standard output.
const dispatch_case dispatch_cases[] = {
    {"after_options", {"-W", "lswl"}, "use white list\n00:11:22:33:44:55\n", "", 0},
    {"before_options", {"lswl", "-W"}, "use white list\n00:11:22:33:44:55\n", "", 0},
    {"after_option_argument",
     {"-i", "hci1", "lscon"},
     "Use hci interface: hci1\n00:aa:01:01:00:01\n",
     "",
     0},
    {"after_taken_auth_argument", {"-a", "net:123456", "lscon"}, "00:aa:01:01:00:01\n", "", 0},
    {"after_end_of_options", {"-W", "--", "lswl"}, "use white list\n00:11:22:33:44:55\n", "", 0},
    {"command_without_parameter", {"addwl"}, "", "input address not correct\n", 1},
    {"parameter_before_options", {"addwl", "00:11:22:33:44:55", "-W"}, "use white list\n", "", 0},
};

class dispatch : public harness::sandboxed, public ::testing::WithParamInterface<dispatch_case>
{
};

TEST_P(dispatch, first_command_word_runs)
{
    const dispatch_case &c = GetParam();
    harness::write_file(harness::whitelist_file, stored);
    harness::write_file(harness::control_file, listing);
    harness::result r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(harness::read_file(harness::whitelist_file), stored);
}

INSTANTIATE_TEST_SUITE_P(command_line, dispatch, ::testing::ValuesIn(dispatch_cases),
                         harness::case_name());

struct stray_case {
    const char *name;
    std::vector<std::string> args;
    std::string echo; // the options' own lines before the usage text
    std::string err;
};

void PrintTo(const stray_case &c, std::ostream *os)
{
    *os << c.name;
}

// A word that is no command, a command word with more letters, a word after a command and its
// parameter: an option error. Nothing runs (no command, no second daemon beside the first),
// the usage text follows, and the status is 255.
const stray_case stray_cases[] = {
    {"misspelt_command", {"lwsl"}, "", "quillond: unknown command 'lwsl'\n"},
    {"longer_word", {"lswlfoo"}, "", "quillond: unknown command 'lswlfoo'\n"},
    {"shorter_word", {"lsw"}, "", "quillond: unknown command 'lsw'\n"},
    {"upper_case", {"LSWL"}, "", "quillond: unknown command 'LSWL'\n"},
    {"misspelt_after_options",
     {"-W", "-i", "hci0", "clearwll"},
     "use white list\nUse hci "
     "interface: hci0\n",
     "quillond: unknown command 'clearwll'\n"},
    {"word_after_end_of_options", {"--", "-W"}, "", "quillond: unknown command '-W'\n"},
    {"command_without_parameters_given_one",
     {"lswl", "addwl", "66:77:88:99:AA:BB"},
     "",
     "quillond: unexpected argument 'addwl'\n"},
    {"two_commands", {"lscon", "lswl"}, "", "quillond: unexpected argument 'lswl'\n"},
    {"clearwl_with_a_word", {"clearwl", "now"}, "", "quillond: unexpected argument 'now'\n"},
    {"rmwl_with_two_addresses",
     {"rmwl", "00:11:22:33:44:55", "66:77:88:99:AA:BB"},
     "",
     "quillond: unexpected argument '66:77:88:99:AA:BB'\n"},
};

class stray_words : public harness::sandboxed, public ::testing::WithParamInterface<stray_case>
{
};

TEST_P(stray_words, are_option_errors)
{
    const stray_case &c = GetParam();
    harness::write_file(harness::whitelist_file, stored);
    harness::write_file(harness::control_file, listing);
    harness::process p(c.args);
    // A daemon would keep running (or fail to open hci0 with status 1).
    ASSERT_TRUE(p.ends_within(5s));
    harness::result r = p.finish();
    EXPECT_EQ(r.out, c.echo + usage);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(harness::read_file(harness::whitelist_file), stored);
    EXPECT_EQ(harness::read_file(harness::control_file), listing);
}

INSTANTIATE_TEST_SUITE_P(command_line, stray_words, ::testing::ValuesIn(stray_cases),
                         harness::case_name());

// Without a command word the options are handed to the daemon cycle, after naming the
// interface. The controller named here does not exist, so the cycle cannot keep running.
class daemon_hand_over : public harness::sandboxed,
                         public ::testing::WithParamInterface<dispatch_case>
{
};

// Option arguments are the user's text, never command words, whatever they begin with, even a
// whole one: these start the daemon (which finds no such controller) and leave the whitelist
// alone.
const dispatch_case option_argument_cases[] = {
    {"network_name_begins_with_clearwl",
     {"-a", "clearwlnet:123456", "-i", "hci99"},
     "Use hci interface: hci99\n",
     "Could not open device: %E\n",
     1},
    {"interface_name_begins_with_lswl",
     {"-i", "lswl0"},
     "Use hci interface: lswl0\n",
     "Could not open device: %E\n",
     1},
    {"interface_name_is_lswl",
     {"-i", "lswl"},
     "Use hci interface: lswl\n",
     "Could not open device: %E\n",
     1},
};

TEST_P(daemon_hand_over, option_argument_is_no_command_word)
{
    const dispatch_case &c = GetParam();
    harness::write_file(harness::whitelist_file, stored);
    harness::write_file(harness::control_file, listing);
    harness::process p(c.args);
    ASSERT_TRUE(p.ends_within(20s));
    harness::result r = p.finish();
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(harness::stderr_matches(c.err, r.err));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(harness::read_file(harness::whitelist_file), stored);
}

INSTANTIATE_TEST_SUITE_P(command_line, daemon_hand_over, ::testing::ValuesIn(option_argument_cases),
                         harness::case_name());

class daemon_start : public harness::sandboxed
{
};

// The daemon says that it runs only once it has its controller.
TEST_F(daemon_start, missing_controller_ends_with_status_1)
{
    harness::process p({"-i", "hci99"});
    ASSERT_TRUE(p.ends_within(20s));
    harness::result r = p.finish();
    EXPECT_EQ(r.out, "Use hci interface: hci99\n");
    // The kernel's reason: no such device, or no Bluetooth at all on the machine.
    EXPECT_TRUE(harness::stderr_matches("Could not open device: %E\n", r.err));
    EXPECT_EQ(r.status, 1);
}

class passkey : public harness::sandboxed,
                public ::testing::WithParamInterface<std::vector<std::string>>
{
};

// Other local users can read /proc/PID/cmdline; the key must be gone from it while the command
// runs. The command is held up by a writer's lock file so there is time to look.
TEST_P(passkey, is_not_left_in_the_process_list)
{
    if (test_emulator::active)
        GTEST_SKIP() << "under a user-mode emulator /proc/PID/cmdline is the emulator's own "
                        "argument vector, not the one quillond overwrites";
    const int writer = open(harness::lock_file, O_RDWR | O_CREAT, 0644);
    ASSERT_GE(writer, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(writer, F_SETLK, &lock), 0);
    std::vector<std::string> args = GetParam();
    args.push_back("lswl");
    harness::process p(args);
    std::string cmdline;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    bool wiped = false;
    while (!wiped && std::chrono::steady_clock::now() < deadline) {
        std::string path = "/proc/" + std::to_string(p.pid()) + "/cmdline";
        cmdline = harness::read_file(path.c_str()).value_or("");
        // Until execve the process list shows the test program.
        wiped = cmdline.rfind(std::string("quillond\0", 9), 0) == 0 &&
                cmdline.find("123456") == std::string::npos;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(wiped) << "last seen: " << cmdline;
    EXPECT_FALSE(p.ends_within(0ms));
    std::remove(harness::lock_file);
    close(writer);
    ASSERT_TRUE(p.ends_within(5s));
    EXPECT_EQ(p.finish().status, 0);
}

INSTANTIATE_TEST_SUITE_P(command_line, passkey,
                         ::testing::Values(std::vector<std::string>{"-a", "net:123456"},
                                           std::vector<std::string>{"-anet:123456"},
                                           std::vector<std::string>{
                                               "--authentication=net:123456"}));

} // namespace
