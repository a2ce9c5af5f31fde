// SPDX-License-Identifier: GPL-2.0-or-later
#include "frontend/syslog_output.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// The streams' FILE objects cannot be swapped for syslog-writing ones everywhere: musl declares
// stdout and stderr as constant pointers. Pipes behind the descriptors work with any C library.
namespace
{

// Zero-initialised, so that the buffers cost no space in the binary (the descriptors are set
// before the reader starts).
struct channel {
    int fd = 0;
    int priority = 0;
    // A longer line is logged in pieces of this size.
    char line[480] = {};
    std::size_t used = 0;
};

channel channels[2];
pthread_t reader;

void emit(channel &c)
{
    if (c.used != 0)
        syslog(c.priority, "%.*s", static_cast<int>(c.used), c.line);
    c.used = 0;
}

void take(channel &c, const char *data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            emit(c);
            continue;
        }
        if (c.used == sizeof c.line)
            emit(c);
        c.line[c.used++] = data[i];
    }
}

// Runs until both pipes have been closed on the writing side, so nothing written is lost and a
// writer never meets a closed pipe.
void *drain(void *)
{
    pollfd fds[2] = {{channels[0].fd, POLLIN, 0}, {channels[1].fd, POLLIN, 0}};
    int open_pipes = 2;
    while (open_pipes > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno != EINTR)
                usleep(100000); // out of kernel memory for a moment; the pipes stay open
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[512];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                take(channels[i], buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                emit(channels[i]);
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    return nullptr;
}

// At exit: the last buffered lines go down the pipes, then the pipes close and the reader logs
// what is left before the process ends.
void finish()
{
    std::fflush(stdout);
    std::fflush(stderr);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        close(null);
    } else {
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
    }
    pthread_join(reader, nullptr);
}

} // namespace

bool send_output_to_syslog()
{
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    channels[0].fd = out[0];
    channels[0].priority = LOG_INFO;
    channels[1].fd = err[0];
    channels[1].priority = LOG_ERR;
    openlog("quillond", LOG_PID, LOG_DAEMON);

    // The reader never takes a signal: a stop signal has to end the daemon's own waits.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const int started = pthread_create(&reader, nullptr, drain, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (started != 0) {
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        return false;
    }

    std::fflush(stdout);
    std::fflush(stderr);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[1]);
    close(err[1]);
    std::atexit(finish);
    return true;
}
