// SPDX-License-Identifier: GPL-2.0-or-later
// Waiting and holding back around the stop signals (SIGINT from a terminal, SIGTERM from a
// service manager, SIGHUP from a terminal that went away), for every layer whose waits a stop
// must cut short.
#pragma once

#include <poll.h>

#include <csignal>

// SIGINT, SIGTERM and SIGHUP.
sigset_t stop_signals();

// Holds the given signals back while it lives, then restores the mask it found. A signal that
// comes meanwhile is delivered right after, and the next wait takes it.
class signals_held
{
  public:
    explicit signals_held(const sigset_t &signals);
    signals_held(const signals_held &) = delete;
    signals_held &operator=(const signals_held &) = delete;
    ~signals_held();

  private:
    sigset_t previous_;
};

// poll() that a stop request cannot slip past: a stop that came before the call, or comes during
// the wait, makes it return -1 with errno EINTR. With no descriptors it is a pause.
int poll_unless_stopped(struct pollfd *fds, nfds_t count, int timeout_ms);
