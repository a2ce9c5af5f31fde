# SPDX-License-Identifier: GPL-2.0-or-later
# armhf (tools/cross-build armhf).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QUILLON_CROSS_TRIPLE arm-linux-gnueabihf)
set(QUILLON_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
