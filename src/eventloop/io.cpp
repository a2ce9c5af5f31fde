// SPDX-License-Identifier: GPL-2.0-or-later
// One descriptor watched by the main loop, turned into read and write handler calls.
#include "eventloop/io.h"

#include "eventloop/mainloop.h"

#include <cerrno>
#include <cstdint>
#include <new>

#include <sys/epoll.h>

#include "common/ref_counter.h"

struct io {
    ref_counter ref_count;
    int fd;
    uint32_t events;
    io_callback_func read_callback;
    io_destroy_func read_destroy;
    void *read_data;
    io_callback_func write_callback;
    io_destroy_func write_destroy;
    void *write_data;
};

namespace
{

constexpr uint32_t hangup_events = EPOLLERR | EPOLLHUP | EPOLLRDHUP;

struct io *io_ref(struct io *io)
{
    io->ref_count.ref();
    return io;
}

void io_unref(struct io *io)
{
    if (io->ref_count.unref())
        delete io;
}

// One side of the watch with the events it asks for while its handler is set.
struct handler_side {
    io_callback_func io::*callback;
    io_destroy_func io::*destroy;
    void *io::*user_data;
    uint32_t event;
};

// The read side also asks for EPOLLRDHUP: a peer that shut down its writing side leaves the
// descriptor readable for ever (each read gives end-of-file), and without the bit that half-close
// would be reported as data at every wake-up instead of as the hang-up it is.
constexpr handler_side read_side{&io::read_callback, &io::read_destroy, &io::read_data,
                                 EPOLLIN | EPOLLRDHUP};
constexpr handler_side write_side{&io::write_callback, &io::write_destroy, &io::write_data,
                                  EPOLLOUT};

// Runs a side's stored destroy callback once. The stored pointer is cleared before the call,
// so a destroy callback that re-enters the io cannot reach itself a second time.
void run_destroy(struct io *io, const handler_side &side)
{
    const io_destroy_func destroy = io->*side.destroy;
    void *user_data = io->*side.user_data;
    io->*side.destroy = nullptr;
    if (destroy)
        destroy(user_data);
}

bool set_handler(struct io *io, const handler_side &side, io_callback_func callback,
                 void *user_data, io_destroy_func destroy)
{
    if (!io || io->fd < 0)
        return false;

    // Called on every install, also when the same handler and data are installed again. The
    // destroy callback may destroy the io or take it out of the loop; the reference keeps the
    // record valid for the check. It may also install a handler of this kind itself: this
    // install replaces that one in turn, so its destroy callback runs as well.
    io_ref(io);
    do
        run_destroy(io, side);
    while (io->fd >= 0 && io->*side.destroy);
    const bool detached = io->fd < 0;
    io_unref(io);
    if (detached)
        return false;

    const uint32_t events = callback ? (io->events | side.event) : (io->events & ~side.event);
    io->*side.callback = callback;
    io->*side.destroy = destroy;
    io->*side.user_data = user_data;
    if (events == io->events)
        return true;
    // A refusal leaves the new handler stored and the registered mask unchanged.
    if (mainloop_modify_fd(io->fd, events) < 0)
        return false;
    io->events = events;
    return true;
}

// Calls a side's handler for a readiness report and drops the handler when it returns false.
void dispatch_side(struct io *io, const handler_side &side)
{
    const io_callback_func callback = io->*side.callback;
    if (!callback)
        return;
    if (callback(io, io->*side.user_data))
        return;
    // The handler took the io out of the loop (io_destroy): the cleanup has already run every
    // destroy callback, and the descriptor number may by now belong to another watch, so
    // nothing more is done with it.
    if (io->fd < 0)
        return;

    // Whatever handler of this kind is stored now is dropped (a handler that installed its own
    // replacement returns true). Fields and mask are updated before the destroy callback runs,
    // so that a destroy callback which installs a new handler keeps it.
    const io_destroy_func destroy = io->*side.destroy;
    void *user_data = io->*side.user_data;
    io->*side.callback = nullptr;
    io->*side.destroy = nullptr;
    io->*side.user_data = nullptr;
    const uint32_t events = io->events & ~side.event;
    if (events != io->events && mainloop_modify_fd(io->fd, events) == 0)
        io->events = events;
    if (destroy)
        destroy(user_data);
}

void io_dispatch(int fd, uint32_t events, void *user_data)
{
    (void)fd;
    auto *io = static_cast<struct io *>(user_data);
    io_ref(io);

    if (events & hangup_events) {
        // No handler runs; the cleanup calls the destroy callbacks.
        io->read_callback = nullptr;
        io->write_callback = nullptr;
        mainloop_remove_fd(io->fd);
        io_unref(io);
        return;
    }

    if (events & EPOLLIN)
        dispatch_side(io, read_side);
    // Looked up only now: the read handler may have removed the write handler or destroyed
    // the io (which forgets both handlers).
    if ((events & EPOLLOUT) && io->fd >= 0)
        dispatch_side(io, write_side);

    io_unref(io);
}

// The watch's destroy callback: the io has left the main loop.
void io_cleanup(void *user_data)
{
    auto *io = static_cast<struct io *>(user_data);
    // A destroy callback may call io_destroy on this io; the reference keeps the record alive
    // until the cleanup is done.
    io_ref(io);
    // Detached before the destroy callbacks run, so that none of them can install a handler
    // whose destroy callback would then never be called.
    io->fd = -1;
    io->read_callback = nullptr;
    io->write_callback = nullptr;
    run_destroy(io, write_side);
    run_destroy(io, read_side);
    io_unref(io);
}

} // namespace

struct io *io_new(int fd)
{
    if (fd < 0)
        return nullptr;
    auto *io = new (std::nothrow)::io{};
    if (!io)
        return nullptr;
    io->fd = fd;
    // An empty mask still reports hang-up and error conditions.
    if (mainloop_add_fd(fd, 0, io_dispatch, io, io_cleanup) < 0) {
        delete io;
        return nullptr;
    }
    return io;
}

void io_destroy(struct io *io)
{
    if (!io)
        return;
    io->read_callback = nullptr;
    io->write_callback = nullptr;
    // Runs the cleanup (destroy callbacks) unless the io already left the loop.
    if (io->fd >= 0)
        mainloop_remove_fd(io->fd);
    io_unref(io);
}

int io_get_fd(const struct io *io)
{
    return io ? io->fd : -1;
}

bool io_set_read_handler(struct io *io, io_callback_func callback, void *user_data,
                         io_destroy_func destroy)
{
    return set_handler(io, read_side, callback, user_data, destroy);
}

bool io_set_write_handler(struct io *io, io_callback_func callback, void *user_data,
                          io_destroy_func destroy)
{
    return set_handler(io, write_side, callback, user_data, destroy);
}

ssize_t io_send(struct io *io, const struct iovec *iov, int iovcnt)
{
    if (!io || io->fd < 0)
        return -ENOTCONN;
    ssize_t written;
    do {
        written = writev(io->fd, iov, iovcnt);
    } while (written < 0 && errno == EINTR);
    return written < 0 ? -errno : written;
}
