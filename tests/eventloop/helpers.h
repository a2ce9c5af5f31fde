// SPDX-License-Identifier: GPL-2.0-or-later
// Descriptors and signal plumbing shared by the event-loop tests.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

// An owned descriptor, closed on destruction.
class Fd
{
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct FdPair {
    Fd a;
    Fd b;
};

inline FdPair make_pipe()
{
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0) << strerror(errno);
    return {Fd(fds[0]), Fd(fds[1])};
}

inline FdPair make_socketpair()
{
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0) << strerror(errno);
    return {Fd(fds[0]), Fd(fds[1])};
}

// A duplicate of fd at exactly number target, which must be free.
inline Fd dup_at(int fd, int target)
{
    EXPECT_EQ(fcntl(target, F_GETFD), -1) << "descriptor " << target << " is already in use";
    const int copy = dup2(fd, target);
    EXPECT_EQ(copy, target) << strerror(errno);
    return Fd(copy);
}

inline bool fd_is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// The process's epoll instances (at most one is expected while a loop is initialised).
inline int count_epoll_instances()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    while (const dirent *entry = readdir(dir)) {
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target) == "anon_inode:[eventpoll]")
            ++count;
    }
    closedir(dir);
    return count;
}

// The event mask the kernel holds for descriptor fd in the process's epoll instance, read from
// /proc/self/fdinfo; nullopt when fd is not registered. Hang-up and error bits, which the kernel
// always adds, are masked out.
inline std::optional<uint32_t> registered_events(int fd)
{
    std::optional<uint32_t> result;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return result;
    while (const dirent *entry = readdir(dir)) {
        char target[64] = {};
        const std::string name = entry->d_name;
        if (readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1) <= 0 ||
            std::string(target) != "anon_inode:[eventpoll]")
            continue;
        FILE *info = fopen(("/proc/self/fdinfo/" + name).c_str(), "r");
        if (!info)
            continue;
        char line[256];
        while (fgets(line, sizeof line, info)) {
            int tfd = -1;
            unsigned int events = 0;
            if (sscanf(line, "tfd: %d events: %x", &tfd, &events) == 2 && tfd == fd)
                result = events & ~static_cast<unsigned int>(EPOLLERR | EPOLLHUP);
        }
        fclose(info);
    }
    closedir(dir);
    return result;
}

// Installs a handler for a signal without SA_RESTART, so that blocking calls fail with EINTR;
// the previous disposition comes back on destruction.
class ScopedSignal
{
  public:
    ScopedSignal(int number, void (*handler)(int)) : number_(number)
    {
        struct sigaction action {
        };
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        EXPECT_EQ(sigaction(number, &action, &previous_), 0);
    }
    ~ScopedSignal() { sigaction(number_, &previous_, nullptr); }
    ScopedSignal(const ScopedSignal &) = delete;
    ScopedSignal &operator=(const ScopedSignal &) = delete;

  private:
    int number_;
    struct sigaction previous_ {
    };
};
