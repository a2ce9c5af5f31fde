// Device addresses: six bytes, least significant first on every wire, and their 17-character
// text form: upper-case hexadecimal pairs, most significant first, separated by colons (what
// libbluetooth's ba2str writes). Text that a user types keeps its case; two texts name the same
// device when their 17 characters are equal ignoring case.
#pragma once

#include <string.h>
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

inline constexpr std::size_t address_bytes = 6;
inline constexpr std::size_t address_text_length = 17;

// The text of one address with its terminating NUL, in a buffer that can be passed by value.
struct address_text {
    char text[address_text_length + 1] = {};

    const char *c_str() const { return text; }
    std::string_view view() const { return {text, strnlen(text, address_text_length)}; }
};

namespace address_detail
{

inline constexpr char hex_digits[] = "0123456789ABCDEF";

constexpr int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace address_detail

// The text form of an address given least significant byte first.
inline address_text format_address(std::span<const uint8_t, address_bytes> bytes)
{
    address_text result;
    char *out = result.text;
    for (std::size_t i = address_bytes; i-- > 0;) {
        *out++ = address_detail::hex_digits[bytes[i] >> 4];
        *out++ = address_detail::hex_digits[bytes[i] & 0x0F];
        *out++ = i ? ':' : '\0';
    }
    return result;
}

// True for exactly 17 characters: six two-digit hexadecimal groups, either case, separated by
// colons.
constexpr bool is_address_text(std::string_view text)
{
    if (text.size() != address_text_length)
        return false;
    for (std::size_t i = 0; i < address_text_length; ++i) {
        const bool separator = i % 3 == 2;
        if (separator ? text[i] != ':' : address_detail::hex_value(text[i]) < 0)
            return false;
    }
    return true;
}

// Well-formed text into bytes, least significant first. False, with the bytes untouched, for
// anything else.
inline bool parse_address(std::string_view text, std::span<uint8_t, address_bytes> bytes)
{
    if (!is_address_text(text))
        return false;
    for (std::size_t group = 0; group < address_bytes; ++group) {
        const int high = address_detail::hex_value(text[3 * group]);
        const int low = address_detail::hex_value(text[3 * group + 1]);
        bytes[address_bytes - 1 - group] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

// True when both texts hold at least 17 characters and the first 17 are equal ignoring case.
inline bool same_address(std::string_view a, std::string_view b)
{
    return a.size() >= address_text_length && b.size() >= address_text_length &&
           strncasecmp(a.data(), b.data(), address_text_length) == 0;
}
