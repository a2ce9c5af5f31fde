// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon cycle around its steps: where a stop lands, a controller that is gone, the lines
// about what keeps nodes from being linked. The test binary stands in for the platform (the
// controller lookup and open, the count check's socket, the ioctls of the count and device
// checks, the wait of the pause) and takes the steps over by link-time wrapping (scan, connect,
// preparation, pairing, the 6LoWPAN state), so that each cycle does what its row of a case says.
#include "frontend/daemon.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "auth/guard.h"
#include "discovery/scan.h"
#include "settings/settings.h"

namespace
{

// What one cycle meets.
struct cycle {
    int connections = 0;     // the count check's answer; negative: its ioctl fails with -errno
    bool found = false;      // the scan accepts a node
    int signal_in_scan = 0;  // a stop that lands in the scan (which then returns false)
    int signal_in_step = 0;  // a stop that lands in the connection step (a pairing)
    int signal_in_pause = 0; // a stop that lands in the pause
    bool gone = false;       // the controller is gone once the step is done
    int wait_ends = 0;       // after it went: 0 it is back, a signal that lands in the wait, or
                             // -1 the wait fails
    bool paused = false;     // failed pairings hold pairing back in this cycle
    lowpan_state lowpan = lowpan_state::ready;
};

struct daemon_case {
    const char *name;
    int mode = 0;
    int signal_in_preparation = 0;
    std::vector<cycle> cycles = {};

    int scans = 0;
    std::vector<bool> stop_seen_by_scan = {}; // stop_requested() as each scan began
    std::vector<std::string> steps = {};      // connects and pairings
    int pauses = 0;
    std::string out = "";
    std::string err = "";
};

void PrintTo(const daemon_case &c, std::ostream *os)
{
    *os << c.name;
}

const daemon_case *script = nullptr;
std::size_t cycle_index = 0; // the cycle the daemon is in
int scans = 0;
std::vector<bool> stop_seen;
std::vector<std::string> steps;
int pauses = 0;
std::vector<bool> lowpan_asked_for_link; // the argument of each lowpan_status call
int count_fd = -1;
bool announce_scans = false;               // each scan says so on stderr
std::vector<std::string> controller_calls; // power-ups and waits, with the index
bool power_on_works = true;

// A controller hci3 that is there but down: listed by HCIGETDEVLIST, not found by hci_devid.
constexpr uint16_t down_controller = 3;

const cycle &now()
{
    static const cycle past_the_script{.signal_in_pause = SIGTERM};
    return cycle_index < script->cycles.size() ? script->cycles[cycle_index] : past_the_script;
}

constexpr char node_text[] = "00:AA:01:01:00:01";

} // namespace

extern "C" int hci_devid(const char *name) noexcept
{
    if (std::strcmp(name, "hci0") == 0)
        return 0;
    errno = ENODEV;
    return -1;
}

extern "C" int hci_open_dev(int id) noexcept
{
    controller_calls.push_back("open " + std::to_string(id));
    return open("/dev/null", O_RDWR | O_CLOEXEC);
}

extern "C" int socket(int domain, int type, int protocol) noexcept
{
    const int fd = static_cast<int>(syscall(SYS_socket, domain == AF_BLUETOOTH ? AF_UNIX : domain,
                                            domain == AF_BLUETOOTH ? SOCK_DGRAM : type,
                                            domain == AF_BLUETOOTH ? 0 : protocol));
    if (domain == AF_BLUETOOTH)
        count_fd = fd;
    return fd;
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    if (request == static_cast<unsigned long>(HCIGETDEVLIST)) {
        auto *list = static_cast<hci_dev_list_req *>(argument);
        list->dev_num = 1;
        list->dev_req[0].dev_id = down_controller;
        return 0;
    }
    if (request == static_cast<unsigned long>(HCIGETDEVINFO) &&
        static_cast<hci_dev_info *>(argument)->dev_id == down_controller) {
        auto *info = static_cast<hci_dev_info *>(argument);
        std::snprintf(info->name, sizeof info->name, "hci%u", down_controller);
        info->flags = 0; // not up
        return 0;
    }
    // The device check comes after each cycle's connection step.
    if (request == static_cast<unsigned long>(HCIGETDEVINFO) && script != nullptr) {
        if (now().gone) {
            errno = ENODEV;
            return -1;
        }
        return 0;
    }
    if (fd != count_fd || request != HCIGETCONNLIST)
        return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
    if (now().connections < 0) {
        errno = -now().connections;
        return -1;
    }
    static_cast<hci_conn_list_req *>(argument)->conn_num = static_cast<uint16_t>(now().connections);
    return 0;
}

// The pause is the daemon's one wait on nothing or on the network interfaces' watch (a route
// netlink socket).
bool is_pause(const struct pollfd *fds, nfds_t count)
{
    if (count == 0)
        return true;
    int domain = 0;
    socklen_t length = sizeof domain;
    return count == 1 && getsockopt(fds[0].fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
           domain == AF_NETLINK;
}

// The pause: a case's signal lands in it; without one the pause ends at once as if its time was
// up, so that a case does not wait out scan_interval. (The C library declares the descriptors
// written only; the caller has filled them in.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
extern "C" int ppoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout,
                     const sigset_t *mask)
{
    if (!is_pause(fds, count) || script == nullptr)
        return static_cast<int>(syscall(SYS_ppoll, fds, count, timeout, mask, _NSIG / 8));
    ++pauses;
    const int signal = now().signal_in_pause;
    ++cycle_index;
    if (signal == 0)
        return 0;
    raise(signal); // held back until the wait lets it in
    struct timespec left = *timeout;
    return static_cast<int>(syscall(SYS_ppoll, nullptr, 0, &left, mask, _NSIG / 8));
}
#pragma GCC diagnostic pop

// --wrap names the functions by their symbols.
extern "C" bool __wrap__Z13scan_for_nodeiR12node_addressbPFbRKS_PvES3_(int, node_address &node,
                                                                       bool, scan_pass_over_func,
                                                                       void *)
{
    install_stop_handler(SIGINT); // as every scan does
    ++scans;
    // A daemon that misses its stops ends here, with more scans than its case allows.
    if (static_cast<std::size_t>(scans) > script->cycles.size() + 1)
        raise(SIGTERM);
    if (announce_scans)
        std::fputs("scan\n", stderr);
    stop_seen.push_back(stop_requested());
    if (now().signal_in_scan != 0) {
        raise(now().signal_in_scan);
        return false;
    }
    if (!now().found)
        return false;
    std::memcpy(node.address.text, node_text, sizeof node_text);
    node.type = address_type::le_public;
    return true;
}

extern "C" bool __wrap__Z18connect_and_reportRK12node_address(const node_address &node)
{
    steps.push_back(std::string("connect ") + node.address.c_str());
    if (now().signal_in_step != 0)
        raise(now().signal_in_step);
    return true;
}

extern "C" bool __wrap__Z9pair_nodeRK12node_addressR13pairing_guard(const node_address &node,
                                                                    pairing_guard &)
{
    steps.push_back(std::string("pair ") + node.address.c_str());
    if (now().signal_in_step != 0)
        raise(now().signal_in_step);
    return true;
}

extern "C" bool __wrap__Z19power_on_controllert(uint16_t index)
{
    controller_calls.push_back("power on " + std::to_string(index));
    return power_on_works;
}

// The wait for a gone controller: it comes back at once, or a signal lands in the wait (which
// then ends as the real one does), or the wait fails.
extern "C" bool __wrap__Z19wait_for_controllert(uint16_t index)
{
    controller_calls.push_back("wait " + std::to_string(index));
    const int end = now().wait_ends;
    ++cycle_index; // the rest of the case is what follows the return
    if (end > 0)
        raise(end);
    return end == 0 && !stop_requested();
}

extern "C" bool __wrap__Z14pairing_pausedRK13pairing_guard(const pairing_guard &)
{
    return now().paused;
}

// A stop that reached the preparation's main loop would end it unready, and the real one then
// ends the process as failed.
extern "C" void __wrap__Z18prepare_controllerv()
{
    if (script->signal_in_preparation != 0)
        raise(script->signal_in_preparation);
    if (stop_requested()) {
        std::fputs("Could not initialize authentication\n", stderr);
        std::exit(1);
    }
}

extern "C" lowpan_state __wrap__Z13lowpan_statusb(bool over_existing_link)
{
    lowpan_asked_for_link.push_back(over_existing_link);
    return now().lowpan;
}

namespace
{

void start(const daemon_case &c)
{
    script = &c;
    cycle_index = 0;
    scans = pauses = 0;
    stop_seen.clear();
    steps.clear();
    lowpan_asked_for_link.clear();
    auth_mode = c.mode;
    scan_interval = 1; // the pause stand-in never waits; a daemon that sleeps instead waits little
    stop_signal = 0;
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        std::signal(number, SIG_DFL);
}

// As main does: the controller first, then the cycle on it.
void run_on(const char *interface)
{
    const int controller = open_controller(interface);
    if (controller < 0)
        std::exit(1);
    run_daemon(controller, interface, false);
}

const std::string missing_line =
    "No 6LoWPAN control file /sys/kernel/debug/bluetooth/6lowpan_control: load the "
    "bluetooth_6lowpan module and mount debugfs on /sys/kernel/debug\n";
const std::string disabled_line =
    "6LoWPAN is disabled (/sys/kernel/debug/bluetooth/6lowpan_enable is 0): paired nodes "
    "cannot be linked; write 1 to it when Bluetooth starts\n";
const std::string node_connect = std::string("connect ") + node_text;

const daemon_case stop_cases[] = {
    {.name = "sigterm_in_pause_stops_at_once",
     .cycles = {{.signal_in_pause = SIGTERM}, {.found = true}},
     .scans = 1,
     .stop_seen_by_scan = {false},
     .pauses = 1},
    // The extra cycle scans in full (nothing counts as a stop in it) and connects its node.
    // A terminal that goes away stops it as a service manager does.
    {.name = "sighup_in_pause_stops_at_once",
     .cycles = {{.signal_in_pause = SIGHUP}, {.found = true}},
     .scans = 1,
     .stop_seen_by_scan = {false},
     .pauses = 1},
    {.name = "sighup_in_scan_stops_before_pause",
     .cycles = {{.found = true}, {.signal_in_scan = SIGHUP}},
     .scans = 2,
     .stop_seen_by_scan = {false, false},
     .steps = {node_connect},
     .pauses = 1},
    {.name = "sighup_during_pairing_stops_before_pause",
     .mode = 2,
     .cycles = {{.found = true, .signal_in_step = SIGHUP}},
     .scans = 1,
     .stop_seen_by_scan = {false},
     .steps = {std::string("pair ") + node_text}},
    {.name = "sighup_during_preparation_stops_in_order",
     .mode = 2,
     .signal_in_preparation = SIGHUP,
     .cycles = {{.found = true}}},
    {.name = "sigint_in_pause_one_more_whole_cycle",
     .cycles = {{.signal_in_pause = SIGINT}, {.found = true}, {.found = true}},
     .scans = 2,
     .stop_seen_by_scan = {false, false},
     .steps = {node_connect},
     .pauses = 1},
    {.name = "sigint_in_scan_stops_before_pause",
     .cycles = {{.found = true}, {.signal_in_scan = SIGINT}},
     .scans = 2,
     .stop_seen_by_scan = {false, false},
     .steps = {node_connect},
     .pauses = 1},
    {.name = "sigterm_in_connect_stops_before_pause",
     .cycles = {{.found = true, .signal_in_step = SIGTERM}},
     .scans = 1,
     .stop_seen_by_scan = {false},
     .steps = {node_connect}},
    {.name = "sigterm_during_pairing_stops_before_pause",
     .mode = 2,
     .cycles = {{.found = true, .signal_in_step = SIGTERM}},
     .scans = 1,
     .stop_seen_by_scan = {false},
     .steps = {std::string("pair ") + node_text}},
    // While failed pairings hold pairing back, nothing is scanned for; the cycle goes on. Only
    // authentication pairs, so only it pauses.
    {.name = "paused_pairing_skips_the_scan",
     .mode = 2,
     .cycles = {{.found = true, .paused = true},
                {.found = true, .paused = true},
                {.found = true, .signal_in_pause = SIGTERM}},
     .scans = 1,
     .stop_seen_by_scan = {false},
     .steps = {std::string("pair ") + node_text},
     .pauses = 3},
    {.name = "no_pause_without_authentication",
     .cycles = {{.found = true, .signal_in_pause = SIGTERM, .paused = true}},
     .scans = 1,
     .stop_seen_by_scan = {false},
     .steps = {node_connect},
     .pauses = 1},
    // Held back until the preparation is done, then taken before the first cycle: no failure.
    {.name = "sigterm_during_preparation_stops_in_order",
     .mode = 2,
     .signal_in_preparation = SIGTERM,
     .cycles = {{.found = true}}},
    {.name = "full_controller_skips_scan",
     .cycles = {{.connections = 8}, {.connections = 7, .signal_in_pause = SIGTERM}},
     .scans = 1,
     .stop_seen_by_scan = {false},
     .pauses = 2},
    {.name = "unreadable_count_still_scans",
     .cycles = {{.connections = -EIO, .found = true, .signal_in_pause = SIGTERM}},
     .scans = 1,
     .stop_seen_by_scan = {false},
     .steps = {node_connect},
     .pauses = 1,
     .err = "Can't get connection list: Input/output error\n"},
    // Said when it starts and when it changes; the cycle goes on as before meanwhile.
    {.name = "lowpan_state_said_once_per_change",
     .mode = 2,
     .cycles = {{.lowpan = lowpan_state::no_control_file},
                {.found = true, .lowpan = lowpan_state::no_control_file},
                {.lowpan = lowpan_state::ready},
                {.lowpan = lowpan_state::disabled},
                {.lowpan = lowpan_state::disabled},
                {.signal_in_pause = SIGTERM, .lowpan = lowpan_state::ready}},
     .scans = 6,
     .stop_seen_by_scan = {false, false, false, false, false, false},
     .steps = {std::string("pair ") + node_text},
     .pauses = 6,
     .out = "6LoWPAN is ready\n6LoWPAN is ready\n",
     .err = missing_line + disabled_line},
};

class daemon_cycle : public ::testing::TestWithParam<daemon_case>
{
};

TEST_P(daemon_cycle, stops_where_it_should)
{
    const daemon_case &c = GetParam();
    start(c);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run_on("hci0");
    std::fflush(nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(scans, c.scans);
    EXPECT_EQ(stop_seen, c.stop_seen_by_scan);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
    // 6lowpan_enable matters only where pairing makes the LE link first.
    for (bool asked : lowpan_asked_for_link)
        EXPECT_EQ(asked, c.mode != 0);
    script = nullptr;
}

INSTANTIATE_TEST_SUITE_P(frontend, daemon_cycle, ::testing::ValuesIn(stop_cases),
                         [](const ::testing::TestParamInfo<daemon_case> &param) {
                             return std::string(param.param.name);
                         });

// A controller that is gone is said once; the daemon lets go of it and waits for it to come back,
// whether the count check finds it gone (no scan then) or the device check after the scan. When
// it is back, the daemon opens it again and goes on at once, in the same process; a stop in the
// wait ends the daemon in order; a wait that fails ends it with status 1.
struct gone_case {
    const char *name;
    daemon_case daemon;
    std::vector<std::string> calls;
    std::string out, err;
};

const std::string gone_line = "Controller hci0 is gone: waiting for it to come back\n";

TEST(run_daemon, a_gone_controller_is_waited_for)
{
    announce_scans = true;
    const gone_case cases[] = {
        {"back_after_the_scan",
         {.name = "", .mode = 2, .cycles = {{.gone = true}, {.signal_in_pause = SIGTERM}}},
         {"open 0", "wait 0", "open 0"},
         "Controller hci0 is back\n",
         "scan\n" + gone_line + "scan\n"},
        {"back_at_the_count_check",
         {.name = "",
          .cycles = {{.connections = -ENODEV, .gone = true}, {.signal_in_pause = SIGTERM}}},
         {"open 0", "wait 0", "open 0"},
         "Controller hci0 is back\n",
         gone_line + "scan\n"},
        {"stopped_while_waiting",
         {.name = "", .cycles = {{.gone = true, .wait_ends = SIGTERM}}},
         {"open 0", "wait 0"},
         "",
         "scan\n" + gone_line},
    };
    for (const gone_case &c : cases) {
        SCOPED_TRACE(c.name);
        controller_calls.clear();
        start(c.daemon);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        run_on("hci0");
        std::fflush(nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(controller_calls, c.calls);
        script = nullptr;
    }
    announce_scans = false;
}

TEST(run_daemon, a_failed_wait_exits_1)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const daemon_case failing{.name = "", .cycles = {{.gone = true, .wait_ends = -1}}};
    EXPECT_EXIT(
        {
            start(failing);
            run_on("hci0");
        },
        testing::ExitedWithCode(1), "^" + gone_line + "$");
}

// Present but down: powered on through the management channel, with one line, then opened.
TEST(run_daemon, a_controller_that_is_down_is_powered_on)
{
    const daemon_case c{.name = "", .cycles = {{.signal_in_pause = SIGTERM}}};
    controller_calls.clear();
    start(c);
    testing::internal::CaptureStdout();
    run_on("hci3");
    std::fflush(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Controller hci3 is down: powering it on\n");
    EXPECT_EQ(controller_calls, (std::vector<std::string>{"power on 3", "open 3"}));
    script = nullptr;
}

TEST(run_daemon, a_controller_that_stays_down_exits_1)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const daemon_case c{.name = "", .cycles = {{}}};
    power_on_works = false;
    EXPECT_EXIT(
        {
            start(c);
            run_on("hci3");
        },
        testing::ExitedWithCode(1), "");
    power_on_works = true;
}

TEST(open_controller, unknown_controller_is_reported)
{
    dev_id = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_controller("hci7"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open device: No such device\n");
    EXPECT_LT(dev_id, 0);
}

struct change_case {
    lowpan_state before, now;
    std::string out, err;
};

TEST(report_lowpan_change, one_line_per_change_none_without)
{
    const change_case cases[] = {
        {lowpan_state::ready, lowpan_state::ready, "", ""},
        {lowpan_state::no_control_file, lowpan_state::no_control_file, "", ""},
        {lowpan_state::disabled, lowpan_state::disabled, "", ""},
        {lowpan_state::ready, lowpan_state::no_control_file, "", missing_line},
        {lowpan_state::disabled, lowpan_state::no_control_file, "", missing_line},
        {lowpan_state::ready, lowpan_state::disabled, "", disabled_line},
        {lowpan_state::no_control_file, lowpan_state::disabled, "", disabled_line},
        {lowpan_state::no_control_file, lowpan_state::ready, "6LoWPAN is ready\n", ""},
        {lowpan_state::disabled, lowpan_state::ready, "6LoWPAN is ready\n", ""},
    };
    for (const change_case &c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        report_lowpan_change(c.before, c.now);
        std::fflush(nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out)
            << int(c.before) << " -> " << int(c.now);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err)
            << int(c.before) << " -> " << int(c.now);
    }
}

} // namespace
