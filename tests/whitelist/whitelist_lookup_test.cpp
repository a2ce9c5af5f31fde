// The daemon's whitelist lookup against the real file path, in a private mount namespace whose
// /etc/bluetooth is a fresh tmpfs.
#include "whitelist/whitelist.h"

#include "settings/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace
{

class whitelist_lookup : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        struct stat st {
        };
        if (stat(whitelist_directory, &st) != 0) {
            skip_reason = "no /etc/bluetooth to mount over";
            return;
        }
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            skip_reason = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        if (mount("tmpfs", whitelist_directory, "tmpfs", 0, "mode=755") != 0)
            skip_reason = std::string("cannot mount tmpfs: ") + std::strerror(errno);
    }

    void SetUp() override
    {
        if (!skip_reason.empty())
            GTEST_SKIP() << skip_reason;
        unlink(whitelist_path);
        unlink(lock_file_path);
    }

    static void write_file(const char *path, const std::string &text)
    {
        std::ofstream(path, std::ios::trunc) << text;
    }

    // Runs the lookup and returns what it printed on standard output.
    static std::string lookup(const char *address, bool &found)
    {
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        found = node_in_whitelist(address);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    static inline std::string skip_reason;
};

const char *const node = "00:AA:01:01:00:01";

TEST_F(whitelist_lookup, finds_address_after_first_quote_ignoring_case)
{
    write_file(whitelist_path, "{\n\taddress=\"11:22:33:44:55:66\"\n}\n"
                               "{\n\taddress=\"00:aa:01:01:00:01\"\n}\n");
    bool found = false;
    EXPECT_EQ(lookup(node, found), "00:AA:01:01:00:01 is in white list\n");
    EXPECT_TRUE(found);
}

TEST_F(whitelist_lookup, refuses_lines_without_the_address_after_a_quote)
{
    write_file(whitelist_path, "# 00:AA:01:01:00:01\n"
                               "{\n\taddress=00:AA:01:01:00:01\n}\n"
                               "\"x\" \"00:AA:01:01:00:01\"\n" +
                                   std::string(300, ' ') + "\n");
    bool found = true;
    EXPECT_EQ(lookup(node, found), "00:AA:01:01:00:01 is not in white list\n");
    EXPECT_FALSE(found);
}

TEST_F(whitelist_lookup, missing_file_is_created_empty)
{
    bool found = true;
    EXPECT_EQ(lookup(node, found), "00:AA:01:01:00:01 is not in white list\n");
    EXPECT_FALSE(found);
    struct stat st {
    };
    ASSERT_EQ(stat(whitelist_path, &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(whitelist_lookup, record_lock_held_elsewhere_counts_as_refusal)
{
    write_file(whitelist_path, "{\n\taddress=\"00:AA:01:01:00:01\"\n}\n");
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = open(whitelist_path, O_RDWR);
        struct flock lock {
        };
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        const char ok = fcntl(fd, F_SETLK, &lock) == 0 ? '1' : '0';
        (void)!write(ready[1], &ok, 1);
        char byte;
        (void)!read(done[0], &byte, 1);
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');

    bool found = true;
    EXPECT_EQ(lookup(node, found), "file is locked\n");
    EXPECT_FALSE(found);

    ASSERT_EQ(write(done[1], "x", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        close(fd);
    // Without the other holder the same file is found again: our own lock went with the stream.
    EXPECT_EQ(lookup(node, found), "00:AA:01:01:00:01 is in white list\n");
    EXPECT_TRUE(found);
}

// A writer at work: a child process that holds the record lock on the lock file, as a live rmwl
// does, until it is told to go (or its time is up) and then removes the file.
class live_writer
{
  public:
    explicit live_writer(std::chrono::milliseconds longest)
    {
        int ready[2];
        if (pipe(ready) != 0 || pipe(go_) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(lock_file_path, O_RDWR | O_CREAT, 0644);
            struct flock lock {
            };
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            const char ok = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? '1' : '0';
            (void)!write(ready[1], &ok, 1);
            struct pollfd wait_for_go {
                go_[0], POLLIN, 0
            };
            poll(&wait_for_go, 1, static_cast<int>(longest.count()));
            unlink(lock_file_path);
            _exit(0);
        }
        char ok = 0;
        locked_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == '1';
        close(ready[0]);
        close(ready[1]);
    }
    live_writer(const live_writer &) = delete;
    live_writer &operator=(const live_writer &) = delete;
    ~live_writer() { finish(); }

    bool locked() const { return locked_; }
    void finish()
    {
        if (pid_ <= 0)
            return;
        (void)!write(go_[1], "x", 1);
        waitpid(pid_, nullptr, 0);
        close(go_[0]);
        close(go_[1]);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int go_[2] = {-1, -1};
    bool locked_ = false;
};

TEST_F(whitelist_lookup, waits_while_a_writer_holds_the_lock_file)
{
    write_file(whitelist_path, "{\n\taddress=\"00:AA:01:01:00:01\"\n}\n");
    live_writer writer(std::chrono::milliseconds(1500));
    ASSERT_TRUE(writer.locked());
    const auto start = std::chrono::steady_clock::now();
    bool found = false;
    const std::string out = lookup(node, found);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400))
        << "returned while the lock file still existed";
    EXPECT_EQ(out, "00:AA:01:01:00:01 is in white list\n");
    EXPECT_TRUE(found);
}

// Left behind by an rmwl that died before its rename: nobody holds it, and the list is intact.
TEST_F(whitelist_lookup, recovers_a_dead_writers_lock_file)
{
    write_file(whitelist_path, "{\n\taddress=\"00:AA:01:01:00:01\"\n}\n");
    write_file(lock_file_path, "{\n");
    // Removes the file after a while should the lookup wait for it for ever, so that the test
    // fails instead of hanging.
    std::atomic<bool> returned{false};
    std::atomic<bool> rescued{false};
    std::thread rescuer([&] {
        for (int i = 0; i < 500 && !returned; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!returned)
            rescued = unlink(lock_file_path) == 0;
    });
    const auto start = std::chrono::steady_clock::now();
    bool found = false;
    const std::string out = lookup(node, found);
    const auto took = std::chrono::steady_clock::now() - start;
    returned = true;
    rescuer.join();
    EXPECT_FALSE(rescued.load()) << "waited for a lock file that nobody holds";
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(out, "00:AA:01:01:00:01 is in white list\n");
    EXPECT_TRUE(found);
    EXPECT_NE(access(lock_file_path, F_OK), 0);
}

void note_stop(int number)
{
    stop_signal = number;
}

// The daemon is stopped (SIGINT, its handler without SA_RESTART) while its lookup waits for a
// writer: the lookup gives up at once, printing no result, so that the scan can end.
TEST_F(whitelist_lookup, stop_request_ends_the_wait)
{
    write_file(whitelist_path, "{\n\taddress=\"00:AA:01:01:00:01\"\n}\n");
    live_writer writer(std::chrono::seconds(5));
    ASSERT_TRUE(writer.locked());
    struct sigaction stop {
    };
    struct sigaction previous {
    };
    stop.sa_handler = note_stop;
    sigemptyset(&stop.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &stop, &previous), 0);

    const pthread_t lookup_thread = pthread_self();
    std::atomic<bool> sent{false};
    std::chrono::steady_clock::time_point sent_at;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sent_at = std::chrono::steady_clock::now();
        sent = true;
        pthread_kill(lookup_thread, SIGINT);
    });
    bool found = true;
    const std::string out = lookup(node, found);
    const auto returned_at = std::chrono::steady_clock::now();
    stopper.join();
    stop_signal = 0;
    sigaction(SIGINT, &previous, nullptr);

    ASSERT_TRUE(sent.load());
    EXPECT_LT(returned_at - sent_at, std::chrono::milliseconds(200));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(found);
}

// A reading piece of 255 bytes would cut this address in two.
TEST_F(whitelist_lookup, finds_address_across_byte_255)
{
    write_file(whitelist_path,
               "{\n\t" + std::string(240, ' ') + "address=\"00:aa:01:01:00:01\" # door\n}\n");
    bool found = false;
    EXPECT_EQ(lookup(node, found), "00:AA:01:01:00:01 is in white list\n");
    EXPECT_TRUE(found);
}

TEST_F(whitelist_lookup, unopenable_file_counts_as_refusal)
{
    ASSERT_EQ(mount(nullptr, whitelist_directory, nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    bool found = true;
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    const std::string out = lookup(node, found);
    const std::string err = testing::internal::GetCapturedStderr();
    mount(nullptr, whitelist_directory, nullptr, MS_REMOUNT, nullptr);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "Open config failed: Read-only file system\n");
    EXPECT_FALSE(found);
}

TEST(whitelist_line, lookup_rule)
{
    const std::string_view address = "00:AA:01:01:00:01";
    EXPECT_TRUE(whitelist_line_matches("\taddress=\"00:AA:01:01:00:01\"\n", address));
    EXPECT_TRUE(whitelist_line_matches("\taddress=\"00:aa:01:01:00:01\"\n", address));
    EXPECT_TRUE(whitelist_line_matches("\"00:aa:01:01:00:01", address)); // no closing quote
    EXPECT_TRUE(whitelist_line_matches("x=\"00:AA:01:01:00:01\" y=\"11\"", address));
    EXPECT_FALSE(whitelist_line_matches("\taddress=00:AA:01:01:00:01\n", address));
    EXPECT_FALSE(whitelist_line_matches("\taddress=\"00:AA:01:01:00:0\"\n", address));
    EXPECT_FALSE(whitelist_line_matches("\"x\" \"00:AA:01:01:00:01\"", address)); // first quote
    EXPECT_FALSE(whitelist_line_matches("\"00:AA:01:01:00:0", address));          // cut short
    EXPECT_FALSE(whitelist_line_matches("", address));
}

} // namespace
