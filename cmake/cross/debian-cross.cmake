# SPDX-License-Identifier: GPL-2.0-or-later
# Cross build with a Debian cross compiler (g++-TRIPLE), for the CPUs of routers. The file that
# includes this one sets QUILLON_CROSS_TRIPLE and QUILLON_QEMU_ARCH.
#
# QUILLON_TARGET_ROOT: the target's libbluetooth3 and libbluetooth-dev packages unpacked with
# dpkg-deb -x (tools/cross-build makes it); the compiler brings the target's C library.
# With qemu-user-static installed, the target binaries (the unit tests) run through
# CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QUILLON_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUILLON_CROSS_TRIPLE}-g++)

# try_compile projects read this file again and need the root too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLON_TARGET_ROOT)
if(NOT QUILLON_TARGET_ROOT)
  message(FATAL_ERROR "QUILLON_TARGET_ROOT: the unpacked target packages (see tools/cross-build)")
endif()
set(libdir ${QUILLON_TARGET_ROOT}/usr/lib/${QUILLON_CROSS_TRIPLE})

set(CMAKE_FIND_ROOT_PATH ${QUILLON_TARGET_ROOT} /usr/${QUILLON_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# (set, not appended: CMake reads this file more than once.)
set(CMAKE_C_FLAGS_INIT "-isystem ${QUILLON_TARGET_ROOT}/usr/include")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${QUILLON_TARGET_ROOT}/usr/include")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "${CMAKE_${kind}_LINKER_FLAGS_INIT} -L${libdir} -Wl,-rpath-link,${libdir}")
endforeach()

# The dynamic loader and C library come from the cross compiler's tree, libbluetooth from the
# unpacked packages.
find_program(QUILLON_QEMU qemu-${QUILLON_QEMU_ARCH}-static)
if(QUILLON_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${QUILLON_QEMU} -L /usr/${QUILLON_CROSS_TRIPLE} -E LD_LIBRARY_PATH=${libdir})
endif()
