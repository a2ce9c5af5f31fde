// SPDX-License-Identifier: GPL-2.0-or-later
// Debug output: formatted lines and hex dumps handed to a caller's callback.
#pragma once

#include <cstddef>
#include <cstdint>

using util_debug_func = void (*)(const char *str, void *user_data);

void util_debug(util_debug_func function, void *user_data, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void util_hexdump(char dir, const unsigned char *buf, size_t len, util_debug_func function,
                  void *user_data);
