// Process-wide epoll dispatcher. Runs only while an exchange is outstanding;
// every run needs its own mainloop_init() and tears all watches down at its end.
#pragma once

#include <cstdint>

using mainloop_event_func = void (*)(int fd, uint32_t events, void *user_data);
using mainloop_destroy_func = void (*)(void *user_data);

// Highest watchable descriptor + 1: the watch table has one slot per descriptor.
inline constexpr int mainloop_max_fd = 128;

void mainloop_init();
int mainloop_add_fd(int fd, uint32_t events, mainloop_event_func callback, void *user_data,
                    mainloop_destroy_func destroy);
int mainloop_modify_fd(int fd, uint32_t events);
int mainloop_remove_fd(int fd);
int mainloop_run();
// Async-signal-safe: only sets a flag.
void mainloop_quit();
