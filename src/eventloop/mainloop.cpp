// SPDX-License-Identifier: GPL-2.0-or-later
// Process-wide epoll dispatcher with one watch slot per descriptor.
#include "eventloop/mainloop.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <new>

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace
{

struct watch_record {
    int fd;
    uint32_t events;
    mainloop_event_func callback;
    mainloop_destroy_func destroy;
    void *user_data;
    // Set when the watch is removed while a batch of events is being dispatched: the record
    // then stays allocated until the batch ends, so that a later event of the same batch that
    // still carries its address is recognised as stale and skipped.
    bool removed;
    watch_record *next_removed;
};

constexpr int max_events = 10;

int epoll_fd = -1;
// Written from signal handlers (and possibly other threads), read before every wait.
std::atomic<int> quit_flag{0};
static_assert(std::atomic<int>::is_always_lock_free, "the quit flag must be async-signal-safe");
std::array<watch_record *, mainloop_max_fd> watch_table{};
int watch_count = 0;
bool in_batch = false;
bool refusing_adds = false;
watch_record *removed_in_batch = nullptr;

bool fd_in_range(int fd)
{
    return static_cast<unsigned int>(fd) < mainloop_max_fd;
}

// Clears the slot, deregisters the descriptor and runs the destroy callback. The slot is
// cleared first so that a destroy callback sees the descriptor as no longer watched.
int release_watch(watch_record *record)
{
    watch_table[record->fd] = nullptr;
    --watch_count;
    epoll_event unused{};
    const int result = epoll_ctl(epoll_fd, EPOLL_CTL_DEL, record->fd, &unused);
    if (record->destroy)
        record->destroy(record->user_data);
    if (in_batch) {
        record->removed = true;
        record->next_removed = removed_in_batch;
        removed_in_batch = record;
    } else {
        delete record;
    }
    return result < 0 ? -1 : 0;
}

void free_removed_in_batch()
{
    while (removed_in_batch) {
        watch_record *next = removed_in_batch->next_removed;
        delete removed_in_batch;
        removed_in_batch = next;
    }
}

// Removes every watch in ascending descriptor order. A destroy callback may add a watch again
// (also below the descriptor being removed, which a pass has already gone by), so the passes
// repeat; but a callback that registers again every time it is removed would keep them going for
// ever, so the last pass refuses every add, and after it the table is empty.
void teardown_watches()
{
    for (int pass = 1; watch_count > 0 && pass <= mainloop_teardown_passes; ++pass) {
        refusing_adds = pass == mainloop_teardown_passes;
        for (int fd = 0; fd < mainloop_max_fd; ++fd) {
            if (watch_table[fd])
                release_watch(watch_table[fd]);
        }
    }
    refusing_adds = false;
}

void close_epoll()
{
    if (epoll_fd >= 0)
        close(epoll_fd);
    epoll_fd = -1;
}

} // namespace

void mainloop_init()
{
    // An earlier init whose run never happened (a set-up that failed half-way) would otherwise
    // leave its epoll descriptor open and its watches allocated for the life of the process.
    teardown_watches();
    close_epoll();

    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    watch_table.fill(nullptr);
    watch_count = 0;
    quit_flag.store(0);
}

int mainloop_add_fd(int fd, uint32_t events, mainloop_event_func callback, void *user_data,
                    mainloop_destroy_func destroy)
{
    if (!fd_in_range(fd) || !callback)
        return -EINVAL;
    // A watched slot is refused like the kernel refuses a descriptor registered twice. This also
    // covers a descriptor closed while watched (the kernel forgets it) and then reused: the old
    // watch must be removed first, it is never overwritten and lost.
    if (watch_table[fd]) {
        errno = EEXIST;
        return -1;
    }
    if (refusing_adds) {
        errno = ESHUTDOWN;
        return -1;
    }

    auto *record =
        new (std::nothrow) watch_record{fd, events, callback, destroy, user_data, false, nullptr};
    if (!record)
        return -ENOMEM;

    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = record;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) < 0) {
        delete record;
        return -1;
    }
    watch_table[fd] = record;
    ++watch_count;
    return 0;
}

int mainloop_modify_fd(int fd, uint32_t events)
{
    if (!fd_in_range(fd))
        return -EINVAL;
    watch_record *record = watch_table[fd];
    if (!record)
        return -ENXIO;

    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = record;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev) < 0)
        return -1;
    record->events = events;
    return 0;
}

int mainloop_remove_fd(int fd)
{
    if (!fd_in_range(fd))
        return -EINVAL;
    watch_record *record = watch_table[fd];
    if (!record)
        return -ENXIO;
    return release_watch(record);
}

int mainloop_run()
{
    // All signals stay blocked from the quit-flag test until the wait has started: epoll_pwait
    // installs the caller's mask atomically with the wait, so a signal whose handler calls
    // mainloop_quit in between is delivered right there and ends the wait with EINTR, instead
    // of the quit waiting for some later event.
    sigset_t all_signals;
    sigfillset(&all_signals);

    std::array<epoll_event, max_events> events{};
    for (;;) {
        sigset_t caller_mask;
        pthread_sigmask(SIG_BLOCK, &all_signals, &caller_mask);
        // With no watch left nothing can wake the wait but a signal; such a run would hang the
        // caller forever (a management socket that hung up is the usual case), so it ends here
        // as if quit had been called.
        if (quit_flag.load() != 0 || watch_count == 0) {
            pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
            break;
        }
        const int count = epoll_pwait(epoll_fd, events.data(), max_events, -1, &caller_mask);
        pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
        if (count < 0)
            continue;

        in_batch = true;
        for (int i = 0; i < count; ++i) {
            auto *record = static_cast<watch_record *>(events[i].data.ptr);
            // Removed by an earlier callback of this batch (possibly a different descriptor
            // than its own): its user data may be gone, so the event is dropped.
            if (record->removed)
                continue;
            record->callback(record->fd, events[i].events, record->user_data);
        }
        in_batch = false;
        free_removed_in_batch();
    }

    teardown_watches();
    close_epoll();
    return 0;
}

void mainloop_quit()
{
    quit_flag.store(1);
}
