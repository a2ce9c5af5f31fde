// One descriptor watched by the main loop, turned into read and write handler calls.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

struct io;

using io_callback_func = bool (*)(struct io *io, void *user_data);
using io_destroy_func = void (*)(void *user_data);

struct io *io_new(int fd);
void io_destroy(struct io *io);
// The watched descriptor, or -1 once the io has left the main loop (or for a null io).
int io_get_fd(const struct io *io);
bool io_set_read_handler(struct io *io, io_callback_func callback, void *user_data,
                         io_destroy_func destroy);
bool io_set_write_handler(struct io *io, io_callback_func callback, void *user_data,
                          io_destroy_func destroy);
ssize_t io_send(struct io *io, const struct iovec *iov, int iovcnt);
