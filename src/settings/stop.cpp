// SPDX-License-Identifier: GPL-2.0-or-later
#include "settings/stop.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

#include "settings/settings.h"

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

signals_held::signals_held(const sigset_t &signals)
{
    pthread_sigmask(SIG_BLOCK, &signals, &previous_);
}

signals_held::~signals_held()
{
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int poll_unless_stopped(struct pollfd *fds, nfds_t count, int timeout_ms)
{
    // Tested and waited for with the signals held back, and let in only inside ppoll: a signal
    // between the test and the wait would otherwise leave the wait running its full time.
    const sigset_t stops = stop_signals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    int result = -1;
    int error = EINTR;
    if (!stop_requested()) {
        sigset_t during = previous;
        sigdelset(&during, SIGINT);
        sigdelset(&during, SIGTERM);
        sigdelset(&during, SIGHUP);
        const timespec limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
        result = ppoll(fds, count, timeout_ms < 0 ? nullptr : &limit, &during);
        error = errno;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return result;
}
