// SPDX-License-Identifier: GPL-2.0-or-later
// The waits that a stop signal cuts short, with a handler that records the signal as the
// daemon's does.
#include "settings/stop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include "settings/settings.h"

namespace
{

void record_stop(int number)
{
    stop_signal = number;
}

void install_recorder(int number)
{
    struct sigaction action {
    };
    action.sa_handler = record_stop;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
}

// A stop that came before the wait ends it at once, without waiting.
TEST(poll_unless_stopped, stop_before_the_wait)
{
    install_recorder(SIGTERM);
    stop_signal = 0;
    raise(SIGTERM);
    errno = 0;
    EXPECT_EQ(poll_unless_stopped(nullptr, 0, 60 * 1000), -1);
    EXPECT_EQ(errno, EINTR);
    stop_signal = 0;
    // Without a stop it is a pause of the given length.
    EXPECT_EQ(poll_unless_stopped(nullptr, 0, 1), 0);
}

// Each stop signal (a terminal's SIGINT or SIGHUP, a service manager's SIGTERM) is held back by
// the holder and let in by the wait, which it then ends at once.
TEST(poll_unless_stopped, every_stop_signal_held_then_taken_by_the_wait)
{
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(number);
        install_recorder(number);
        stop_signal = 0;
        {
            const signals_held held(stop_signals());
            raise(number);
            EXPECT_EQ(stop_signal, 0) << "not held back";
            errno = 0;
            EXPECT_EQ(poll_unless_stopped(nullptr, 0, 60 * 1000), -1);
            EXPECT_EQ(errno, EINTR);
            EXPECT_EQ(stop_signal, number);
            EXPECT_TRUE(stop_requested());
        }
        stop_signal = 0;
        std::signal(number, SIG_DFL);
    }
}

} // namespace
