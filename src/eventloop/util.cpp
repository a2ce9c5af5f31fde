// SPDX-License-Identifier: GPL-2.0-or-later
// Debug output: formatted lines and hex dumps handed to a caller's callback.
#include "eventloop/util.h"

#include <array>
#include <cstdarg>
#include <cstdio>

namespace
{

// Formats a message or a block of bytes in a local buffer and hands the text to the caller's
// callback, which must copy what it keeps because the buffer is overwritten or gone afterwards.
constexpr size_t debug_buffer_size = 78;
constexpr size_t bytes_per_line = 16;
constexpr size_t hex_start = 1;
// Each byte takes a blank and two digits, so the text starts at 1 + 3 * 16 + 2 = 51; the last
// digit sits at 48, leaving two blanks between.
constexpr size_t text_start = hex_start + 3 * bytes_per_line + 2;
constexpr size_t line_length = text_start + bytes_per_line;
static_assert(line_length == 67);

constexpr char hex_digits[] = "0123456789abcdef";

bool printable(unsigned char byte)
{
    return byte >= 0x20 && byte <= 0x7e;
}

} // namespace

void util_debug(util_debug_func function, void *user_data, const char *format, ...)
{
    if (!function || !format)
        return;
    std::array<char, debug_buffer_size> buffer{};
    va_list args;
    va_start(args, format);
    // Text beyond 77 characters is cut; vsnprintf still terminates it.
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    function(buffer.data(), user_data);
}

void util_hexdump(char dir, const unsigned char *buf, size_t len, util_debug_func function,
                  void *user_data)
{
    if (!function || len == 0 || !buf)
        return;

    std::array<char, line_length + 1> line{};
    for (size_t offset = 0; offset < len; offset += bytes_per_line) {
        // Wipes the previous row, so a short last row has blanks for its absent bytes and its text
        // stays aligned.
        line.fill(' ');
        line[line_length] = '\0';
        line[0] = offset == 0 ? dir : ' ';
        for (size_t column = 0; column < bytes_per_line && offset + column < len; ++column) {
            const unsigned char byte = buf[offset + column];
            line[hex_start + 3 * column + 1] = hex_digits[byte >> 4];
            line[hex_start + 3 * column + 2] = hex_digits[byte & 0x0f];
            line[text_start + column] = printable(byte) ? static_cast<char>(byte) : '.';
        }
        function(line.data(), user_data);
    }
}
