// SPDX-License-Identifier: GPL-2.0-or-later
// The request type of the C library's ioctl.
#pragma once

#include <sys/ioctl.h>

// glibc declares ioctl(int, unsigned long, ...), musl (OpenWrt's C library) ioctl(int, int, ...).
// A request number with the direction bits set, such as HCIGETCONNLIST, does not fit an int, so
// it is converted explicitly to whichever type this C library takes; the kernel reads only its
// low 32 bits.
template <class Function> struct ioctl_request_of;
template <class Request> struct ioctl_request_of<int (*)(int, Request, ...)> {
    using type = Request;
};
template <class Request> struct ioctl_request_of<int (*)(int, Request, ...) noexcept> {
    using type = Request;
};
using ioctl_request = ioctl_request_of<decltype(&::ioctl)>::type;
