// SPDX-License-Identifier: GPL-2.0-or-later
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_emulator.h"

extern char **environ;

namespace harness
{
namespace
{

const std::string debugfs = "/sys/kernel/debug";
const std::string scratch = debugfs + "/quillond-test";
const std::string uci_answers = scratch + "/uci";
const std::string uci_log = scratch + "/uci-queries";

// Reads errno, so nothing that may change it can come between the failed call and this one.
std::string error_text(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// For steps a test cannot go on without: a failure aborts the whole test binary instead of failing
// one test.
void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "harness: %s\n", error_text(what).c_str());
        std::abort();
    }
}

// Returns "" on success, or the reason why this machine cannot host the sandbox. Once the tmpfs is
// mounted, failures go through check() and abort instead.
std::string make_sandbox()
{
    if (geteuid() != 0)
        return "needs root: the tests give quillond its fixed paths in a private mount namespace";
    for (const char *dir : {"/etc/bluetooth", "/sys/kernel/debug"}) {
        struct stat st;
        if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
            return std::string(dir) + " is not a directory to mount on";
    }
    if (unshare(CLONE_NEWNS) != 0)
        return error_text("cannot make a private mount namespace (unshare)");
    // A new namespace still shares mount events with the old one where / is mounted shared;
    // without this step the mounts below could show up on the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return error_text("cannot make mounts private");
    if (mount("quillond-test", debugfs.c_str(), "tmpfs", 0, "mode=0755") != 0)
        return error_text("cannot mount a tmpfs on /sys/kernel/debug");
    check(mkdir((debugfs + "/bluetooth").c_str(), 0755) == 0, "mkdir bluetooth");
    check(mkdir(scratch.c_str(), 0755) == 0, "mkdir scratch");
    check(mkdir((scratch + "/bin").c_str(), 0755) == 0, "mkdir bin");
    check(mkdir(uci_answers.c_str(), 0755) == 0, "mkdir uci");

    // Real uci prints the value and a newline, and nothing on standard output for a missing
    // option.
    std::string stub = "#!/bin/sh\n"
                       "[ \"$1\" = get ] || exit 1\n"
                       "printf '%s\\n' \"$2\" >> '" +
                       uci_log +
                       "'\n"
                       "[ -f '" +
                       uci_answers +
                       "'/\"$2\" ] || exit 1\n"
                       "exec cat '" +
                       uci_answers + "'/\"$2\"\n";
    std::string stub_path = scratch + "/bin/uci";
    // The stub logs the key before it looks for an answer, so a query for a missing option is
    // recorded too. It then exits with 1 and prints nothing.
    write_file(stub_path.c_str(), stub);
    check(chmod(stub_path.c_str(), 0755) == 0, "chmod uci");
    const char *path = std::getenv("PATH");
    std::string new_path = scratch + "/bin:" + (path ? path : "/usr/bin:/bin");
    // Changes the test's own environment, which the process constructor copies for the child.
    setenv("PATH", new_path.c_str(), 1);
    return "";
}

} // namespace

std::string enter_sandbox()
{
    // The static runs the setup once; later calls return the first outcome and stack no second set
    // of mounts.
    static const std::string reason = make_sandbox();
    return reason;
}

// Call only after enter_sandbox() has returned "": outside the private namespace the loop would
// detach the machine's own mounts. Null options mean a tmpfs with mode 0755.
void reset(const char *whitelist_mount_options)
{
    // Drop whatever earlier tests stacked on the directory, then start from an empty one.
    while (umount2("/etc/bluetooth", MNT_DETACH) == 0) {
    }
    check(mount("quillond-test", "/etc/bluetooth", "tmpfs", 0,
                whitelist_mount_options ? whitelist_mount_options : "mode=0755") == 0,
          "mount tmpfs on /etc/bluetooth");
    write_file(control_file, "");
    set_uci({});
}

// Replaces all answers and forgets earlier queries. The stub prints a value exactly as stored, so
// it has to bring its own newline: {"a.b.c", "1\n"} makes "uci get a.b.c" print 1 and a line end.
void set_uci(const std::map<std::string, std::string> &answers)
{
    std::filesystem::remove_all(uci_answers);
    std::filesystem::create_directory(uci_answers);
    std::filesystem::remove(uci_log);
    for (const auto &[key, value] : answers)
        write_file((uci_answers + "/" + key).c_str(), value);
}

// One key per line in the order asked; "" when nothing was queried since the last set_uci().
std::string uci_queries()
{
    return read_file(uci_log.c_str()).value_or("");
}

std::optional<std::string> read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // An empty file yields "", not nullopt, which is kept for a file that cannot be opened.
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const char *path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // The flush brings out write errors while they can still be checked; a failed open also ends
    // up here.
    check(static_cast<bool>(out.flush()), path);
}

bool exists(const char *path)
{
    return access(path, F_OK) == 0;
}

std::string scratch_dir()
{
    return scratch;
}

std::string preload(const std::string &shim)
{
    std::string first = QUILLON_PRELOAD_FIRST;
    // The configured library goes ahead of the shim: "a.so" and "b.so" give "a.so:b.so".
    return first.empty() ? shim : first + ":" + shim;
}

process::process(const std::vector<std::string> &args, const std::vector<std::string> &extra_env)
{
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the child program; the copies dup2 makes
    // do not carry the flag.
    check(pipe2(out_pipe, O_CLOEXEC) == 0 && pipe2(err_pipe, O_CLOEXEC) == 0, "pipe");

    std::vector<std::string> argv_text;
    std::string program = QUILLOND_PATH;
    if constexpr (test_emulator::active) {
        // The emulator runs the target binary and gives it the argv[0] a user's shell would.
        for (const char *const *word = test_emulator::words; *word != nullptr; ++word)
            argv_text.emplace_back(*word);
        argv_text.insert(argv_text.end(), {test_emulator::argv0_option, "quillond", program});
        program = argv_text.front();
    } else {
        argv_text.emplace_back("quillond");
    }
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // The pointers lead into argv_text, so it must not grow or change from here until execve.
    std::vector<char *> argv;
    for (std::string &arg : argv_text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char **e = environ; *e != nullptr; ++e)
        env_text.emplace_back(*e);
    // Appended, not merged: a name that is already inherited then appears twice.
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char *> envp;
    for (std::string &e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    check(pid_ >= 0, "fork");
    if (pid_ == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        int null_input = open("/dev/null", O_RDONLY);
        dup2(null_input, STDIN_FILENO);
        execve(program.c_str(), argv.data(), envp.data());
        // A failed exec shows up as status 127, as in a shell. _exit leaves the stdio buffers
        // copied from the test unflushed, so their text is not printed twice.
        _exit(127);
    }
    // While the parent held a write end, finish() would never see the end of the output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_ = out_pipe[0];
    err_ = err_pipe[0];
}

process::~process()
{
    // Once reaped, the pid may belong to another process and must not be signalled.
    if (!reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
}

// Does not read the pipes, so a child blocked on a full one will not end here. The status is
// looked at before the deadline, so a zero timeout still checks once. On true the child is reaped
// and its status kept for finish().
bool process::ends_within(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped_) {
        pid_t done = waitpid(pid_, &wait_status_, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

result process::finish()
{
    result r;
    // Read while it runs: a long output would fill a pipe and hold the process up.
    struct pollfd streams[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string *texts[2] = {&r.out, &r.err};
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
        if (poll(streams, 2, -1) < 0) {
            check(errno == EINTR, "poll");
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // Reading a stream without an event could block while the other one fills. A hang-up
            // counts as an event, and the read then returns 0.
            if (streams[i].fd < 0 || streams[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(streams[i].fd, buffer, sizeof buffer);
            if (n > 0)
                texts[i]->append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                streams[i].fd = -1;
        }
    }
    if (!reaped_) {
        check(waitpid(pid_, &wait_status_, 0) == pid_, "waitpid");
        reaped_ = true;
    }
    if (WIFEXITED(wait_status_))
        r.status = WEXITSTATUS(wait_status_);
    else if (WIFSIGNALED(wait_status_))
        r.signal = WTERMSIG(wait_status_);
    return r;
}

result run(const std::vector<std::string> &args, const std::vector<std::string> &extra_env)
{
    return process(args, extra_env).finish();
}

} // namespace harness

namespace harness
{

::testing::AssertionResult stderr_matches(const std::string &expected, const std::string &actual)
{
    auto fail = [&] {
        return ::testing::AssertionFailure() << "standard error\n  expected: \"" << expected
                                             << "\"\n  actual:   \"" << actual << "\"";
    };
    const std::string any = ": %E\n";
    std::size_t e = 0;
    std::size_t a = 0;
    while (e < expected.size()) {
        std::size_t end = expected.find('\n', e);
        end = end == std::string::npos ? expected.size() : end + 1;
        std::string line = expected.substr(e, end - e);
        e = end;
        if (line.size() >= any.size() &&
            line.compare(line.size() - any.size(), any.size(), any) == 0) {
            // Cuts the five characters of the marker and keeps its ": ". "open: %E\n" has 9, so
            // the prefix is the first 6, "open: "; "open: No such device\n" then matches and
            // "open: \n" does not.
            std::string prefix = line.substr(0, line.size() - any.size() + 2); // "message: "
            if (actual.compare(a, prefix.size(), prefix) != 0)
                return fail();
            std::size_t newline = actual.find('\n', a + prefix.size());
            if (newline == std::string::npos || newline == a + prefix.size())
                return fail();
            a = newline + 1;
        } else {
            if (actual.compare(a, line.size(), line) != 0)
                return fail();
            a += line.size();
        }
    }
    return a == actual.size() ? ::testing::AssertionSuccess() : fail();
}

} // namespace harness
