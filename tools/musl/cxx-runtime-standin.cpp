// SPDX-License-Identifier: GPL-2.0-or-later
// The one object that quillond takes from the C++ runtime: on a gcc toolchain (OpenWrt's, or
// glibc here with -static-libstdc++) it comes from libstdc++.a alone. zig's libc++ would bring
// its unwinder and demangler along with it (over 300 KB), so the musl check links without it
// and with this definition instead. It is never shipped.
#include <new>

namespace std
{
const nothrow_t nothrow{};
}
