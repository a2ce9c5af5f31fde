// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's side of a management socket, played by a test inside the main loop: it watches
// its end of a SOCK_SEQPACKET socketpair, records every packet the client writes and answers
// through a script. A tick watch (an always-readable eventfd) lets answers wait a number of loop
// iterations, so that a client that writes too early is caught, and ends a run that went on far
// too long so that a broken client cannot hang a test.
#pragma once

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "eventloop/mainloop.h"

struct Packet {
    uint16_t code = 0;
    uint16_t index = 0;
    std::vector<uint8_t> params;

    bool operator==(const Packet &) const = default;
};

inline std::vector<uint8_t> frame(uint16_t code, uint16_t index, std::span<const uint8_t> params)
{
    std::vector<uint8_t> bytes{
        static_cast<uint8_t>(code),          static_cast<uint8_t>(code >> 8),
        static_cast<uint8_t>(index),         static_cast<uint8_t>(index >> 8),
        static_cast<uint8_t>(params.size()), static_cast<uint8_t>(params.size() >> 8)};
    bytes.insert(bytes.end(), params.begin(), params.end());
    return bytes;
}

inline std::string hex(std::span<const uint8_t> bytes)
{
    std::string text;
    char digits[4];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

class FakeKernel
{
  public:
    using Handler = std::function<void(FakeKernel &, const Packet &)>;

    // Iterations after which a run counts as hung and is ended: some seconds, more than the
    // client's own pauses (the power-on asked again for half a second) take.
    static constexpr int tick_limit = 2000000;

    FakeKernel() = default;
    FakeKernel(const FakeKernel &) = delete;
    FakeKernel &operator=(const FakeKernel &) = delete;
    ~FakeKernel() { close_fds(); }

    // Takes the kernel's end of the pair and joins the current (initialised) main loop.
    void attach(int fd)
    {
        close_fds();
        fd_ = fd;
        ticks_ = 0;
        tick_fd_ = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
        mainloop_add_fd(fd_, EPOLLIN, on_readable, this, nullptr);
        mainloop_add_fd(tick_fd_, EPOLLIN, on_tick, this, on_tick_removed);
    }

    // Ends the kernel's end of the socket when the run ends, as the kernel would once the client
    // is gone; without it each exchange would keep one more descriptor open.
    void close_when_run_ends(bool close) { close_at_end_ = close; }

    void on_packet(Handler handler) { handler_ = std::move(handler); }

    void send_raw(std::span<const uint8_t> bytes) const
    {
        if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size()))
            std::perror("fake kernel: send");
    }
    void send_event(uint16_t code, uint16_t index, std::span<const uint8_t> params) const
    {
        send_raw(frame(code, index, params));
    }
    void complete(uint16_t opcode, uint16_t index, uint8_t status,
                  std::span<const uint8_t> ret = {}) const
    {
        std::vector<uint8_t> params{static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8),
                                    status};
        params.insert(params.end(), ret.begin(), ret.end());
        send_event(0x0001, index, params);
    }
    void status(uint16_t opcode, uint16_t index, uint8_t status) const
    {
        const uint8_t params[] = {static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8),
                                  status};
        send_event(0x0002, index, params);
    }

    // Runs `action` after `ticks` more loop iterations.
    void later(int ticks, std::function<void()> action)
    {
        delayed_.push_back({ticks_ + ticks, std::move(action)});
    }

    int fd() const { return fd_; }
    bool timed_out() const { return timed_out_; }

    std::vector<Packet> received;

  private:
    struct Delayed {
        int due;
        std::function<void()> action;
    };

    static void on_readable(int fd, uint32_t, void *user_data)
    {
        auto *kernel = static_cast<FakeKernel *>(user_data);
        uint8_t buf[70000];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 6)
            return;
        Packet packet;
        packet.code = static_cast<uint16_t>(buf[0] | buf[1] << 8);
        packet.index = static_cast<uint16_t>(buf[2] | buf[3] << 8);
        const auto declared = static_cast<size_t>(buf[4] | buf[5] << 8);
        packet.params.assign(buf + 6, buf + 6 + std::min(declared, static_cast<size_t>(n - 6)));
        kernel->received.push_back(packet);
        if (kernel->handler_)
            kernel->handler_(*kernel, kernel->received.back());
    }

    static void on_tick(int, uint32_t, void *user_data)
    {
        auto *kernel = static_cast<FakeKernel *>(user_data);
        ++kernel->ticks_;
        if (kernel->ticks_ > tick_limit) {
            kernel->timed_out_ = true;
            mainloop_quit();
            return;
        }
        for (size_t i = 0; i < kernel->delayed_.size();) {
            if (kernel->delayed_[i].due <= kernel->ticks_) {
                auto action = std::move(kernel->delayed_[i].action);
                kernel->delayed_.erase(kernel->delayed_.begin() + static_cast<long>(i));
                action();
            } else {
                ++i;
            }
        }
    }

    // The loop's teardown at the end of a run removes the tick watch as well.
    static void on_tick_removed(void *user_data)
    {
        auto *kernel = static_cast<FakeKernel *>(user_data);
        close(kernel->tick_fd_);
        kernel->tick_fd_ = -1;
        if (kernel->close_at_end_ && kernel->fd_ >= 0) {
            close(kernel->fd_);
            kernel->fd_ = -1;
        }
    }

    // Watches of a loop that never ran are still registered: take them out before closing.
    void close_fds()
    {
        if (tick_fd_ >= 0)
            mainloop_remove_fd(tick_fd_);
        if (tick_fd_ >= 0)
            close(tick_fd_);
        tick_fd_ = -1;
        if (fd_ >= 0) {
            mainloop_remove_fd(fd_);
            close(fd_);
        }
        fd_ = -1;
        delayed_.clear();
        timed_out_ = false;
    }

    int fd_ = -1;
    int tick_fd_ = -1;
    int ticks_ = 0;
    bool close_at_end_ = false;
    bool timed_out_ = false;
    Handler handler_;
    std::vector<Delayed> delayed_;
};
