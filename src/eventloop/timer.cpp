// SPDX-License-Identifier: GPL-2.0-or-later
#include "eventloop/timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace
{

timespec from_milliseconds(long milliseconds)
{
    return {milliseconds / 1000, (milliseconds % 1000) * 1'000'000L};
}

} // namespace

int64_t monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

int timer_new()
{
    return timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
}

bool timer_arm(int fd, long milliseconds, bool repeat)
{
    if (milliseconds < 1)
        milliseconds = 1;
    const timespec when = from_milliseconds(milliseconds);
    const itimerspec setting{repeat ? when : timespec{0, 0}, when};
    return timerfd_settime(fd, 0, &setting, nullptr) == 0;
}

void timer_disarm(int fd)
{
    const itimerspec off{};
    timerfd_settime(fd, 0, &off, nullptr);
    timer_drain(fd);
}

uint64_t timer_drain(int fd)
{
    uint64_t expiries = 0;
    for (;;) {
        const ssize_t n = read(fd, &expiries, sizeof expiries);
        if (n == static_cast<ssize_t>(sizeof expiries))
            return expiries;
        if (n < 0 && errno == EINTR)
            continue;
        return 0;
    }
}
