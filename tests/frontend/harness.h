// SPDX-License-Identifier: GPL-2.0-or-later
// Runs the built quillond as a user would, inside a private mount namespace where the fixed
// paths (/etc/bluetooth, /sys/kernel/debug) are scratch file systems, with a stand-in `uci`
// first on PATH.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness
{

inline constexpr char whitelist_file[] = "/etc/bluetooth/quillond.conf";
inline constexpr char lock_file[] = "/etc/bluetooth/quillond.conf.swp";
inline constexpr char control_file[] = "/sys/kernel/debug/bluetooth/6lowpan_control";

struct result {
    std::string out;
    std::string err;
    int status = -1; // exit status, or -1 when ended by a signal
    int signal = 0;  // the signal that ended it
};

// A running quillond; argv[0] is "quillond".
class process
{
  public:
    explicit process(const std::vector<std::string> &args,
                     const std::vector<std::string> &extra_env = {});
    process(const process &) = delete;
    process &operator=(const process &) = delete;
    ~process();

    pid_t pid() const { return pid_; }
    // True when the process ended within the timeout.
    bool ends_within(std::chrono::milliseconds timeout);
    // Waits for the end and collects both streams.
    result finish();

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool reaped_ = false;
    int wait_status_ = 0;
};

result run(const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {});

// Empty when the namespace is ready (entered once per process), else why it cannot be.
std::string enter_sandbox();

// A fresh, empty file system on /etc/bluetooth (tmpfs with the given mount options), an empty
// control file, and no uci answers.
void reset(const char *whitelist_mount_options = nullptr);

// The stand-in uci answers `uci get KEY` with the value (which should end in a newline, as the
// real tool's output does); keys without a value print nothing.
void set_uci(const std::map<std::string, std::string> &answers);
// Every KEY the stand-in was asked for, one per line.
std::string uci_queries();

std::optional<std::string> read_file(const char *path);
void write_file(const char *path, const std::string &content);
bool exists(const char *path);
// A scratch directory outside the whitelist's file system, for fixtures.
std::string scratch_dir();

// Preload list for an LD_PRELOAD shim, with the sanitizer runtime first where the binary needs it.
std::string preload(const std::string &shim);

// Base fixture: skips with the reason when the sandbox cannot be made.
class sandboxed : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string reason = enter_sandbox();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        reset();
    }
};

} // namespace harness

namespace harness
{

// Compares standard error line by line. An expected line ending in ": %E" stands for a perror
// report whose errno text is whatever the last failed library call left (the program does not
// clear errno first): any non-empty text after ": " matches.
::testing::AssertionResult stderr_matches(const std::string &expected, const std::string &actual);

} // namespace harness

namespace harness
{

// Names a parameterised test after the `name` member of its case.
struct case_name {
    template <class T> std::string operator()(const ::testing::TestParamInfo<T> &param) const
    {
        return param.param.name;
    }
};

} // namespace harness
