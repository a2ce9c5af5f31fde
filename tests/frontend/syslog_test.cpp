// quillond -d: the detached daemon's lines arrive in the system log, one record per line, with
// the ident quillond and the daemon facility, standard output as INFO and standard error as ERR.
#include "harness.h"

#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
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

// No controller by that name: after the start line on standard output the daemon reports the
// failure on standard error and ends.
TEST_F(detached, lines_reach_the_system_log_one_record_per_line)
{
    harness::result r = harness::run({"-d", "-i", "hci7"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Daemonize\nUse hci interface: hci7\n");
    EXPECT_EQ(r.err, "");

    std::vector<record> seen = records(2, 10s);
    ASSERT_EQ(seen.size(), 2u) << (seen.empty() ? "no record" : seen.front().message);
    EXPECT_EQ(seen[0].priority, LOG_DAEMON | LOG_INFO);
    EXPECT_EQ(seen[0].message, "Run 6lowpan on interface hci7");
    EXPECT_EQ(seen[1].priority, LOG_DAEMON | LOG_ERR);
    EXPECT_TRUE(harness::stderr_matches("Could not open device: %E\n", seen[1].message + "\n"))
        << seen[1].message;
    EXPECT_EQ(seen[0].pid, seen[1].pid);
}

// In the foreground the lines stay on the terminal's streams and the log gets nothing.
TEST_F(detached, foreground_lines_stay_on_standard_output_and_error)
{
    harness::result r = harness::run({"-i", "hci7"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Use hci interface: hci7\nRun 6lowpan on interface hci7\n");
    EXPECT_TRUE(harness::stderr_matches("Could not open device: %E\n", r.err));
    EXPECT_TRUE(records(1, 300ms).empty());
}

} // namespace
