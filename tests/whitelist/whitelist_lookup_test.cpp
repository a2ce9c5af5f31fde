// The daemon's whitelist lookup against the real file path, in a private mount namespace whose
// /etc/bluetooth is a fresh tmpfs.
#include "whitelist/whitelist.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

TEST_F(whitelist_lookup, waits_while_the_lock_file_exists)
{
    write_file(whitelist_path, "{\n\taddress=\"00:AA:01:01:00:01\"\n}\n");
    write_file(lock_file_path, "");
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        removed = true;
        unlink(lock_file_path);
    });
    bool found = false;
    const std::string out = lookup(node, found);
    EXPECT_TRUE(removed.load()) << "returned while the lock file still existed";
    remover.join();
    EXPECT_EQ(out, "00:AA:01:01:00:01 is in white list\n");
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
