# SPDX-License-Identifier: GPL-2.0-or-later
# mipsel (tools/cross-build mipsel).
set(CMAKE_SYSTEM_PROCESSOR mips)
set(QUILLON_CROSS_TRIPLE mipsel-linux-gnu)
set(QUILLON_QEMU_ARCH mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
