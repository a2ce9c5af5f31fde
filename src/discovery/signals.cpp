// SPDX-License-Identifier: GPL-2.0-or-later
#include "discovery/signals.h"

#include <csignal>

#include "eventloop/mainloop.h"
#include "settings/settings.h"

// One handler serves every installed signal: it stores the number, and for the three stop signals
// also sets the main loop's quit flag.
void stop_signal_handler(int number)
{
    // Stored before the quit, so code resuming after the loop already finds the number.
    stop_signal = number;
    if (number == SIGINT || number == SIGTERM || number == SIGHUP)
        mainloop_quit();
}

void install_stop_handler(int number)
{
    struct sigaction action {
    };
    action.sa_handler = stop_signal_handler;
    action.sa_flags = SA_NOCLDSTOP; // no SA_RESTART: a stop must break poll and read
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
}

void install_stop_handlers()
{
    install_stop_handler(SIGINT);
    install_stop_handler(SIGTERM);
    install_stop_handler(SIGHUP);
}
