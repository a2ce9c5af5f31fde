// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon's whitelist lookup against the real file path, in a private mount namespace whose
// /etc/bluetooth is a fresh tmpfs: the rule it shares with the commands, its bounded waits for
// writers, and the readers it does not wait for.
#include "whitelist/whitelist.h"

#include "rule_cases.h"
#include "test_emulator.h"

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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

    // Runs the lookup and returns what it printed on standard output; `waits` counts the calls
    // that announce a wait.
    static std::string lookup(const char *address, whitelist_answer &answer)
    {
        std::fflush(stdout);
        waits = 0;
        testing::internal::CaptureStdout();
        answer = node_in_whitelist(
            address, [](void *user_data) { ++*static_cast<int *>(user_data); }, &waits);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    // The same with a wait of at most max_wait_ms.
    static std::string lookup_within(const char *address, int max_wait_ms, whitelist_answer &answer)
    {
        std::fflush(stdout);
        waits = 0;
        testing::internal::CaptureStdout();
        answer = node_in_whitelist(
            address, [](void *user_data) { ++*static_cast<int *>(user_data); }, &waits,
            max_wait_ms);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    static std::string lookup(const char *address, bool &found)
    {
        whitelist_answer answer = whitelist_answer::stopped;
        const std::string out = lookup(address, answer);
        found = answer == whitelist_answer::listed;
        return out;
    }

    static inline int waits = 0;

    static inline std::string skip_reason;
};

const char *const node = "00:AA:01:01:00:01";

TEST_F(whitelist_lookup, finds_a_record_ignoring_case)
{
    write_file(whitelist_path, "{\n\taddress=\"11:22:33:44:55:66\"\n}\n"
                               "{\n\taddress=\"00:aa:01:01:00:01\"\n}\n");
    bool found = false;
    EXPECT_EQ(lookup(node, found), "00:AA:01:01:00:01 is in white list\n");
    EXPECT_TRUE(found);
}

class one_rule : public whitelist_lookup, public testing::WithParamInterface<rule::rule_case>
{
};

// The lookup finds exactly what lswl lists and addwl finds already there (tests/whitelist's
// black-box table runs the same files through the commands).
TEST_P(one_rule, lookup_agrees_with_the_commands)
{
    const rule::rule_case &c = GetParam();
    write_file(whitelist_path, c.file);
    whitelist_answer answer = whitelist_answer::stopped;
    const std::string out = lookup(c.address.c_str(), answer);
    EXPECT_EQ(answer, c.lists_it ? whitelist_answer::listed : whitelist_answer::not_listed);
    EXPECT_EQ(out, c.address + (c.lists_it ? " is in white list\n" : " is not in white list\n"));
    EXPECT_EQ(waits, 0);
}

INSTANTIATE_TEST_SUITE_P(whitelist, one_rule, testing::ValuesIn(rule::rule_cases),
                         [](const testing::TestParamInfo<rule::rule_case> &param) {
                             return std::string(param.param.name);
                         });

TEST_F(whitelist_lookup, missing_file_lists_nothing_and_stays_missing)
{
    bool found = true;
    EXPECT_EQ(lookup(node, found), "00:AA:01:01:00:01 is not in white list\n");
    EXPECT_FALSE(found);
    EXPECT_NE(access(whitelist_path, F_OK), 0);
}

// A process that holds a lock of the given kind on the whitelist and then stops (SIGSTOP), as a
// writer stopped at a terminal or a reader paused does, until it is let go.
class stopped_holder
{
  public:
    explicit stopped_holder(short type)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(whitelist_path, type == F_RDLCK ? O_RDONLY : O_RDWR);
            struct flock lock {
            };
            lock.l_type = type;
            lock.l_whence = SEEK_SET;
            const char ok = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? '1' : '0';
            (void)!write(ready[1], &ok, 1);
            raise(SIGSTOP);
            _exit(0);
        }
        char ok = 0;
        locked_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == '1';
        close(ready[0]);
        close(ready[1]);
        int status = 0;
        // Stopped, with its lock.
        locked_ = locked_ && waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
    }
    stopped_holder(const stopped_holder &) = delete;
    stopped_holder &operator=(const stopped_holder &) = delete;
    ~stopped_holder() { finish(); }

    pid_t pid() const { return pid_; }
    bool locked() const { return locked_; }
    void finish()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

// A stopped writer holds the cycle up for a bounded time only: the node is passed over with one
// line naming the holder, and the caller was told before the wait began.
TEST_F(whitelist_lookup, stopped_writer_passes_the_node_over_after_a_bounded_wait)
{
    write_file(whitelist_path, "{\n\taddress=\"00:AA:01:01:00:01\"\n}\n");
    stopped_holder writer(F_WRLCK);
    ASSERT_TRUE(writer.locked());

    const auto start = std::chrono::steady_clock::now();
    whitelist_answer answer = whitelist_answer::listed;
    const std::string out = lookup(node, answer);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer, whitelist_answer::busy);
    EXPECT_EQ(out, std::string(node) + " passed over: file is locked by process " +
                       std::to_string(writer.pid()) + "\n");
    EXPECT_EQ(waits, 1);
    EXPECT_GE(took, std::chrono::milliseconds(whitelist_lookup_wait_ms - 100));
    // A loaded machine may add a little; a wait for ever or a minute does not pass.
    EXPECT_LT(took, std::chrono::milliseconds(whitelist_lookup_wait_ms + 1500));

    // Without the holder the same file is found again, at once.
    writer.finish();
    EXPECT_EQ(lookup(node, answer), "00:AA:01:01:00:01 is in white list\n");
    EXPECT_EQ(answer, whitelist_answer::listed);
    EXPECT_EQ(waits, 0);
}

// Readers do not keep each other out: a reader stopped with its lock costs the lookup nothing.
TEST_F(whitelist_lookup, stopped_reader_is_not_waited_for)
{
    write_file(whitelist_path, "{\n\taddress=\"00:AA:01:01:00:01\"\n}\n");
    stopped_holder reader(F_RDLCK);
    ASSERT_TRUE(reader.locked());
    bool found = false;
    EXPECT_EQ(lookup(node, found), "00:AA:01:01:00:01 is in white list\n");
    EXPECT_TRUE(found);
    EXPECT_EQ(waits, 0);
}

// `quillond lswl` of a long list into a reader that takes its time: lswl has let its lock go
// before it writes, so the daemon's lookup finds the node meanwhile.
TEST_F(whitelist_lookup, slow_reader_of_lswl_holds_up_no_lookup)
{
    std::string list;
    for (int i = 0; i < 5000; ++i) {
        char address[18];
        std::snprintf(address, sizeof address, "00:00:00:00:%02X:%02X", i >> 8, i & 0xFF);
        list += rule::record(address);
    }
    list += rule::record(node);
    write_file(whitelist_path, list);
    // A cross build's binary runs under its emulator.
    std::vector<const char *> argv;
    if (test_emulator::active) {
        for (const char *const *word = test_emulator::words; *word != nullptr; ++word)
            argv.push_back(*word);
        argv.insert(argv.end(), {test_emulator::argv0_option, "quillond", QUILLOND_PATH});
    } else {
        argv.push_back("quillond");
    }
    argv.insert(argv.end(), {"lswl", nullptr});
    const char *program = test_emulator::active ? argv.front() : QUILLOND_PATH;
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    const pid_t lswl = fork();
    ASSERT_GE(lswl, 0);
    if (lswl == 0) {
        dup2(output[1], STDOUT_FILENO);
        execv(program, const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    close(output[1]);
    // Nobody reads yet: 90 KB of listing fill the pipe, and lswl waits in its writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(waitpid(lswl, nullptr, WNOHANG), 0) << "lswl ended: the listing fitted the pipe";

    const auto start = std::chrono::steady_clock::now();
    bool found = false;
    EXPECT_EQ(lookup(node, found), "00:AA:01:01:00:01 is in white list\n");
    EXPECT_TRUE(found);
    EXPECT_EQ(waits, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));

    // Read the listing to its end, so that lswl can finish.
    char buffer[4096];
    std::size_t total = 0;
    for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) > 0;)
        total += static_cast<std::size_t>(n);
    close(output[0]);
    int status = -1;
    ASSERT_EQ(waitpid(lswl, &status, 0), lswl);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(total, 5001u * 18u);
}

TEST_F(whitelist_lookup, record_lock_held_elsewhere_is_waited_for_a_while)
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

    // The holder lets go after half a second, within the lookup's wait.
    std::thread letting_go([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        (void)!write(done[1], "x", 1);
    });
    bool found = false;
    EXPECT_EQ(lookup(node, found), "00:AA:01:01:00:01 is in white list\n");
    EXPECT_TRUE(found);
    EXPECT_EQ(waits, 1);
    letting_go.join();
    int status = 0;
    waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        close(fd);
    // Our own lock went with the descriptor: the next lookup finds it without waiting.
    EXPECT_EQ(lookup(node, found), "00:AA:01:01:00:01 is in white list\n");
    EXPECT_TRUE(found);
    EXPECT_EQ(waits, 0);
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
    pid_t pid() const { return pid_; }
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
    EXPECT_EQ(waits, 1);
}

// A writer that keeps its lock file longer than the lookup waits: passed over, naming it.
TEST_F(whitelist_lookup, writer_holding_the_lock_file_too_long_passes_the_node_over)
{
    write_file(whitelist_path, "{\n\taddress=\"00:AA:01:01:00:01\"\n}\n");
    live_writer writer(std::chrono::seconds(10));
    ASSERT_TRUE(writer.locked());
    const auto start = std::chrono::steady_clock::now();
    whitelist_answer answer = whitelist_answer::listed;
    const std::string out = lookup(node, answer);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer, whitelist_answer::busy);
    EXPECT_EQ(out, std::string(node) + " passed over: file is locked by process " +
                       std::to_string(writer.pid()) + "\n");
    EXPECT_EQ(waits, 1);
    EXPECT_GE(took, std::chrono::milliseconds(whitelist_lookup_wait_ms - 100));
    EXPECT_LT(took, std::chrono::milliseconds(whitelist_lookup_wait_ms + 1500));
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

// A terminal that goes away (SIGHUP) stops the daemon as SIGTERM does: the wait ends at once.
TEST_F(whitelist_lookup, sighup_ends_the_wait)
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
    ASSERT_EQ(sigaction(SIGHUP, &stop, &previous), 0);
    const pthread_t lookup_thread = pthread_self();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pthread_kill(lookup_thread, SIGHUP);
    });
    const auto start = std::chrono::steady_clock::now();
    whitelist_answer answer = whitelist_answer::listed;
    const std::string out = lookup(node, answer);
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    stop_signal = 0;
    sigaction(SIGHUP, &previous, nullptr);
    EXPECT_EQ(answer, whitelist_answer::stopped);
    EXPECT_EQ(out, "");
    EXPECT_LT(took, std::chrono::milliseconds(1000));
}

enum class in_the_way : uint8_t {
    nothing,
    stopped_writer,
    stopped_reader,
    live_writer,
    dead_writer
};

struct no_wait_case {
    const char *name;
    in_the_way obstacle;
    whitelist_answer answer;
    bool names_holder; // the busy line names the holder's process
};

// The lookup that may not wait, for an event loop: a writer in the way makes it busy at once,
// without telling the caller of a wait; readers and a dead writer's lock file cost it nothing.
TEST_F(whitelist_lookup, without_waiting)
{
    const no_wait_case cases[] = {
        {"nothing", in_the_way::nothing, whitelist_answer::listed, false},
        {"stopped_writer", in_the_way::stopped_writer, whitelist_answer::busy, true},
        {"stopped_reader", in_the_way::stopped_reader, whitelist_answer::listed, false},
        {"live_writer", in_the_way::live_writer, whitelist_answer::busy, true},
        {"dead_writer", in_the_way::dead_writer, whitelist_answer::listed, false},
    };
    for (const no_wait_case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(lock_file_path);
        write_file(whitelist_path, "{\n\taddress=\"00:AA:01:01:00:01\"\n}\n");
        std::optional<stopped_holder> holder;
        std::optional<live_writer> writer;
        pid_t holder_pid = 0;
        switch (c.obstacle) {
        case in_the_way::nothing:
            break;
        case in_the_way::stopped_writer:
        case in_the_way::stopped_reader:
            holder.emplace(c.obstacle == in_the_way::stopped_writer ? F_WRLCK : F_RDLCK);
            ASSERT_TRUE(holder->locked());
            holder_pid = holder->pid();
            break;
        case in_the_way::live_writer:
            writer.emplace(std::chrono::seconds(10));
            ASSERT_TRUE(writer->locked());
            holder_pid = writer->pid();
            break;
        case in_the_way::dead_writer:
            write_file(lock_file_path, "{\n");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        whitelist_answer answer = whitelist_answer::stopped;
        const std::string out = lookup_within(node, 0, answer);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(out, c.answer == whitelist_answer::listed
                           ? std::string(node) + " is in white list\n"
                           : std::string(node) + " passed over: file is locked by process " +
                                 std::to_string(holder_pid) + "\n");
        EXPECT_EQ(waits, 0);
        // The default lookup would wait 2 s here; a loaded machine may add a little to nothing.
        EXPECT_LT(took, std::chrono::milliseconds(whitelist_lookup_wait_ms / 2));
        if (c.obstacle == in_the_way::dead_writer) {
            EXPECT_NE(access(lock_file_path, F_OK), 0) << "the dead writer's lock file stayed";
        }
    }
}

// A wait shorter than the default one ends when it says.
TEST_F(whitelist_lookup, wait_of_its_own_length)
{
    write_file(whitelist_path, "{\n\taddress=\"00:AA:01:01:00:01\"\n}\n");
    stopped_holder writer(F_WRLCK);
    ASSERT_TRUE(writer.locked());
    const auto start = std::chrono::steady_clock::now();
    whitelist_answer answer = whitelist_answer::listed;
    lookup_within(node, 300, answer);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer, whitelist_answer::busy);
    EXPECT_EQ(waits, 1);
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::milliseconds(whitelist_lookup_wait_ms - 200));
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

// Reading needs no write access: on a read-only file system the node is found, and a dead
// writer's lock file, which cannot be removed there, is read past.
TEST_F(whitelist_lookup, read_only_file_system_is_read)
{
    write_file(whitelist_path, "{\n\taddress=\"00:AA:01:01:00:01\"\n}\n");
    write_file(lock_file_path, "{\n");
    ASSERT_EQ(mount(nullptr, whitelist_directory, nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    bool found = false;
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    const std::string out = lookup(node, found);
    const std::string err = testing::internal::GetCapturedStderr();
    const bool lock_file_left = access(lock_file_path, F_OK) == 0;
    mount(nullptr, whitelist_directory, nullptr, MS_REMOUNT, nullptr);
    EXPECT_EQ(out, "00:AA:01:01:00:01 is in white list\n");
    EXPECT_EQ(err, "");
    EXPECT_TRUE(found);
    EXPECT_TRUE(lock_file_left);
}

TEST_F(whitelist_lookup, unopenable_file_counts_as_refusal)
{
    ASSERT_EQ(mkdir(whitelist_path, 0755), 0);
    bool found = true;
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    const std::string out = lookup(node, found);
    const std::string err = testing::internal::GetCapturedStderr();
    rmdir(whitelist_path);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "Open config failed: Is a directory\n");
    EXPECT_FALSE(found);
}

struct readable_case {
    const char *name;
    bool directory; // the whitelist path is a directory instead of a file
    bool present;
    bool readable;
    const char *err;
};

// The daemon's start with -W: a missing list is an empty one; one that cannot be read stops the
// start, while the terminal is still there.
TEST_F(whitelist_lookup, readable_at_start)
{
    const readable_case cases[] = {
        {"missing", false, false, true, ""},
        {"file", false, true, true, ""},
        {"directory", true, false, false, "Open config failed: Is a directory\n"},
    };
    for (const readable_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.directory) {
            ASSERT_EQ(mkdir(whitelist_path, 0755), 0);
        }
        if (c.present)
            write_file(whitelist_path, "");
        std::fflush(stderr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(whitelist_readable(), c.readable);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        rmdir(whitelist_path);
        unlink(whitelist_path);
    }
}

// Where each listed address stands, for rmwl's cut within a line.
TEST(whitelist_line, positions_of_listed_addresses)
{
    const std::string_view line =
        "name=\"n\" address=\"00:AA:01:01:00:01\"  {address=\"aa:bb:cc:dd:ee:ff\"}";
    listed_address found;
    ASSERT_TRUE(next_listed_address(line, 0, found));
    EXPECT_EQ(found.address, "00:AA:01:01:00:01");
    EXPECT_EQ(found.start, 9u);
    EXPECT_EQ(found.end, 36u);
    ASSERT_TRUE(next_listed_address(line, found.end, found));
    EXPECT_EQ(found.address, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(line.substr(found.start, found.end - found.start), "address=\"aa:bb:cc:dd:ee:ff\"");
    EXPECT_FALSE(next_listed_address(line, found.end, found));
    EXPECT_FALSE(next_listed_address("", 0, found));
    EXPECT_FALSE(next_listed_address("address=\"", 0, found));
    EXPECT_FALSE(next_listed_address("address=\"00:AA:01:01:00:01", 0, found));
}

void append(std::string_view piece, void *user_data)
{
    static_cast<std::string *>(user_data)->append(piece);
}

// rmwl's rewrite on its own, for the files of the table.
TEST(whitelist_rewrite, without_address_keeps_every_other_byte)
{
    for (const rule::rule_case &c : rule::rule_cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        write_without_address(c.file, c.address, append, &out);
        EXPECT_EQ(out, c.after_rmwl);
    }
}

} // namespace
