# SPDX-License-Identifier: GPL-2.0-or-later
# Builds against musl, OpenWrt's C library, with zig's clang, musl and libc++ (tools/musl-build
# writes the compiler wrappers for one target and makes the libbluetooth stand-in).
#
# QUILLON_ZIG_BIN: the folder with the wrappers cc, c++, ar and ranlib for the target.
# QUILLON_TARGET_ROOT: include/ and lib/ of the libbluetooth headers and stand-in library.
# QUILLON_ZIG_LINK_FLAGS: the target's own link flags (its musl loader's name).
set(CMAKE_SYSTEM_NAME Linux)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLON_ZIG_BIN QUILLON_TARGET_ROOT QUILLON_ZIG_LINK_FLAGS)
if(NOT QUILLON_ZIG_BIN OR NOT QUILLON_TARGET_ROOT)
  message(FATAL_ERROR "QUILLON_ZIG_BIN and QUILLON_TARGET_ROOT are needed (see tools/musl-build)")
endif()
set(CMAKE_C_COMPILER ${QUILLON_ZIG_BIN}/cc)
set(CMAKE_CXX_COMPILER ${QUILLON_ZIG_BIN}/c++)
set(CMAKE_AR ${QUILLON_ZIG_BIN}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUILLON_ZIG_BIN}/ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH ${QUILLON_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# (set, not appended: CMake reads this file more than once.)
set(CMAKE_C_FLAGS_INIT "-isystem ${QUILLON_TARGET_ROOT}/include")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${QUILLON_TARGET_ROOT}/include")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-L${QUILLON_TARGET_ROOT}/lib ${QUILLON_ZIG_LINK_FLAGS}")
endforeach()
# No libc++: the program needs only std::nothrow of the C++ runtime (see
# tools/musl/cxx-runtime-standin.cpp).
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -nostdlib++")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "${QUILLON_TARGET_ROOT}/lib/libcxx-runtime-standin.a")
