// SPDX-License-Identifier: GPL-2.0-or-later
// Owner of one file descriptor: closed when the owner goes, never copied.
#pragma once

#include <unistd.h>

class descriptor
{
  public:
    explicit descriptor(int fd) : fd_(fd) {}
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    ~descriptor()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int get() const { return fd_; }
    // Closes the descriptor held, if any, and holds fd instead.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }
    // Hands the descriptor over to a new owner, who closes it from then on; this owner then
    // holds none.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};
