# SPDX-License-Identifier: GPL-2.0-or-later
# aarch64 (tools/cross-build aarch64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUILLON_CROSS_TRIPLE aarch64-linux-gnu)
set(QUILLON_QEMU_ARCH aarch64)
# Router kernels run with 4 KiB pages; the 64 KiB default alignment only pads the file (about
# 20 KB of a 69 KB binary).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-z,max-page-size=4096")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
