// SPDX-License-Identifier: GPL-2.0-or-later
// quillond -d: the detached daemon's lines arrive in the system log, one record per line, with
// the ident quillond and the daemon facility, standard output as INFO and standard error as ERR.
#include "harness.h"

#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>

namespace
{

using namespace std::chrono_literals;

struct record {
    int priority;
    std::string pid;
    std::string message;
};

// A /dev of its own in the sandbox: /dev/null for daemon() and a datagram socket on /dev/log
// in the place of the system logger.
class detached : public harness::sandboxed
{
  protected:
    void SetUp() override
    {
        harness::sandboxed::SetUp();
        if (IsSkipped())
            return;
        null_copy_ = harness::scratch_dir() + "/null";
        harness::write_file(null_copy_.c_str(), "");
        ASSERT_EQ(mount("/dev/null", null_copy_.c_str(), nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(mount("quillond-test", "/dev", "tmpfs", 0, "mode=0755"), 0);
        dev_mounted_ = true;
        harness::write_file("/dev/null", "");
        ASSERT_EQ(mount(null_copy_.c_str(), "/dev/null", nullptr, MS_BIND, nullptr), 0);

        log_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(log_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "/dev/log");
        ASSERT_EQ(bind(log_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    }

    void TearDown() override
    {
        if (log_ >= 0)
            close(log_);
        if (dev_mounted_)
            umount2("/dev", MNT_DETACH);
        if (!null_copy_.empty())
            umount2(null_copy_.c_str(), MNT_DETACH);
    }

    // The records that arrive until `count` are in, or the time is up; then waits a little for
    // any that should not be there.
    std::vector<record> records(std::size_t count, std::chrono::milliseconds timeout)
    {
        static const std::regex form(R"(<(\d+)>.*?quillond\[(\d+)\]: (.*))");
        std::vector<record> seen;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms)
                break;
            pollfd p{log_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buffer[1024];
            ssize_t n = recv(log_, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            std::string text(buffer, static_cast<std::size_t>(n));
            std::smatch m;
            if (std::regex_match(text, m, form))
                seen.push_back({std::stoi(m[1]), m[2], m[3]});
            else
                seen.push_back({-1, "", text});
            if (seen.size() == count)
                deadline = std::min(deadline, std::chrono::steady_clock::now() + 300ms);
        }
        return seen;
    }

  private:
    std::string null_copy_;
    bool dev_mounted_ = false;
    int log_ = -1;
};

const std::string no_control_file =
    "No 6LoWPAN control file /sys/kernel/debug/bluetooth/6lowpan_control: load the "
    "bluetooth_6lowpan module and mount debugfs on /sys/kernel/debug";

std::vector<std::string> with_controller()
{
    return {"LD_PRELOAD=" + harness::preload(CONTROLLER_SHIM)};
}

// A controller that opens, and no 6LoWPAN module: once detached, the daemon says that it runs
// (standard output) and what is missing (standard error) in the log.
TEST_F(detached, lines_reach_the_system_log_one_record_per_line)
{
    std::remove(harness::control_file);
    harness::result r = harness::run({"-d", "-i", "hci7", "-t", "300"}, with_controller());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Daemonize\nUse hci interface: hci7\nSet scanning interval to 300\n");
    EXPECT_EQ(r.err, "");

    std::vector<record> seen = records(2, 10s);
    ASSERT_GE(seen.size(), 2u) << (seen.empty() ? "no record" : seen.front().message);
    EXPECT_EQ(seen[0].priority, LOG_DAEMON | LOG_INFO);
    EXPECT_EQ(seen[0].message, "Run 6lowpan on interface hci7");
    EXPECT_EQ(seen[1].priority, LOG_DAEMON | LOG_ERR);
    EXPECT_EQ(seen[1].message, no_control_file);
    EXPECT_EQ(seen[0].pid, seen[1].pid);
    // The detached daemon is ours to end.
    if (!seen[0].pid.empty())
        kill(std::stoi(seen[0].pid), SIGKILL);
}

struct start_case {
    const char *name;
    std::vector<std::string> args;
    bool controller;          // hci7 opens
    bool whitelist_directory; // the whitelist cannot be read
    std::string out;
    std::string err;
    int status;
};

void PrintTo(const start_case &c, std::ostream *os)
{
    *os << c.name;
}

const start_case start_cases[] = {
    {"missing_controller",
     {"-d", "-i", "hci99"},
     false,
     false,
     "Daemonize\nUse hci interface: hci99\n",
     "Could not open device: %E\n",
     1},
    {"unreadable_whitelist",
     {"-d", "-W", "-i", "hci7"},
     true,
     true,
     "Daemonize\nuse white list\nUse hci interface: hci7\n",
     "Open config failed: Is a directory\n",
     1},
    {"option_error",
     {"-d", "-t", "0"},
     true,
     false,
     "Daemonize\nSet scanning interval to 0\n",
     "Interval should be between 0 ~ 300 seconds\n",
     255},
};

class detached_start : public detached, public ::testing::WithParamInterface<start_case>
{
};

// -d checks everything it can before it detaches: a start that fails is said on the terminal,
// with the same status as without -d, and no daemon is left to log anything.
TEST_P(detached_start, failure_is_said_on_the_terminal)
{
    const start_case &c = GetParam();
    if (c.whitelist_directory) {
        ASSERT_EQ(mkdir(harness::whitelist_file, 0755), 0);
    }
    harness::result r =
        harness::run(c.args, c.controller ? with_controller() : std::vector<std::string>{});
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(harness::stderr_matches(c.err, r.err));
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(records(1, 500ms).empty());
}

INSTANTIATE_TEST_SUITE_P(detached, detached_start, ::testing::ValuesIn(start_cases),
                         harness::case_name());

// In the foreground the lines stay on the terminal's streams and the log gets nothing.
TEST_F(detached, foreground_lines_stay_on_standard_output_and_error)
{
    harness::result r = harness::run({"-i", "hci7"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Use hci interface: hci7\n");
    EXPECT_TRUE(harness::stderr_matches("Could not open device: %E\n", r.err));
    EXPECT_TRUE(records(1, 300ms).empty());
}

} // namespace
