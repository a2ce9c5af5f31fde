// SPDX-License-Identifier: GPL-2.0-or-later
// The stop signals: each gets the handler without SA_RESTART, so that it breaks the waits, and
// each ends a running main loop.
#include "discovery/signals.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <csignal>

#include "eventloop/mainloop.h"
#include "settings/settings.h"

namespace
{

TEST(stop_signal_handler, installed_for_every_stop_signal)
{
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        std::signal(number, SIG_DFL);
    install_stop_handlers();
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {
        };
        sigaction(number, nullptr, &action);
        EXPECT_EQ(action.sa_handler, stop_signal_handler) << number;
        EXPECT_EQ(action.sa_flags & SA_RESTART, 0) << number;
    }
}

void quit_by_signal(int, uint32_t, void *user_data)
{
    raise(*static_cast<int *>(user_data));
}

TEST(stop_signal_handler, ends_a_running_main_loop)
{
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        install_stop_handler(number);
        stop_signal = 0;
        mainloop_init();
        const int always = eventfd(1, EFD_CLOEXEC);
        mainloop_add_fd(always, EPOLLIN, quit_by_signal, &number, nullptr);
        mainloop_run();
        close(always);
        EXPECT_EQ(stop_signal, number);
        EXPECT_TRUE(stop_requested());
    }
    stop_signal = 0;
    EXPECT_FALSE(stop_requested());
}

} // namespace
