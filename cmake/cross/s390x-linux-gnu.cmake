# SPDX-License-Identifier: GPL-2.0-or-later
# s390x (tools/cross-build s390x).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QUILLON_CROSS_TRIPLE s390x-linux-gnu)
set(QUILLON_QEMU_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
