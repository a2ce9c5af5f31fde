// SPDX-License-Identifier: GPL-2.0-or-later
// One descriptor watched by the main loop, turned into read and write handler calls.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

struct io;

using io_callback_func = bool (*)(struct io *io, void *user_data);
using io_destroy_func = void (*)(void *user_data);

// A watch with an empty mask (hang-up and error are still reported), or null for a negative
// descriptor, one of 128 or more, one already watched, or memory exhaustion. Never closes fd.
struct io *io_new(int fd);
// Takes the io out of the loop (destroy callbacks run unless that already happened) and drops
// the creator's reference. Safe from inside the io's own handlers.
void io_destroy(struct io *io);
// The watched descriptor, or -1 once the io has left the main loop (or for a null io).
int io_get_fd(const struct io *io);
// Installs (or with a null callback removes) a handler; the previous one's destroy callback
// runs first. A handler that this destroy callback installs is replaced in turn, its destroy
// callback running too, so that every install's destroy runs once. A handler returning false is
// dropped. False when the io is null or has left the loop, or when the loop refused the new
// mask (the handler then stays stored).
// While a read handler is set the io also asks for EPOLLRDHUP. On hang-up (the peer's
// shutdown of its writing side included) or error the io leaves the loop without calling a
// handler: write destroy, then read destroy.
bool io_set_read_handler(struct io *io, io_callback_func callback, void *user_data,
                         io_destroy_func destroy);
bool io_set_write_handler(struct io *io, io_callback_func callback, void *user_data,
                          io_destroy_func destroy);
// One writev, repeated while interrupted by a signal: bytes written (a short count as is), or
// a negative errno; -ENOTCONN when the io is null or has left the loop.
ssize_t io_send(struct io *io, const struct iovec *iov, int iovcnt);
