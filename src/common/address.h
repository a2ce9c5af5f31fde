// SPDX-License-Identifier: GPL-2.0-or-later
// Device addresses: six bytes, least significant first on every wire, and their 17-character
// text form: upper-case hexadecimal pairs, most significant first, separated by colons (what
// libbluetooth's ba2str writes). Text that a user types keeps its case; two texts name the same
// device when their 17 characters are equal ignoring case. An LE address is public or random,
// and every interface that carries one numbers that kind in its own way (see address_type).
#pragma once

#include <string.h>
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <optional>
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

// The first 17 characters of text (fewer when it is shorter) as an address text, as typed.
inline address_text to_address_text(std::string_view text)
{
    address_text result;
    const std::size_t length =
        text.size() < address_text_length ? text.size() : address_text_length;
    for (std::size_t i = 0; i < length; ++i)
        result.text[i] = text[i];
    return result;
}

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

// The kind of an LE device address. Most single-chip nodes have no public address and advertise
// a static random one; the kernel links such a node only when every request names it random.
enum class address_type : uint8_t {
    le_public,
    le_random,
};

// The management channel's Address_Type (Pair Device, passkey events and replies): 1 LE public,
// 2 LE random (0 is BR/EDR).
constexpr uint8_t mgmt_address_type(address_type type)
{
    return type == address_type::le_random ? 0x02 : 0x01;
}

// The kind as the management channel's Address_Type gives it (Device Found): 1 LE public, 2 LE
// random. Nothing for 0 (BR/EDR) or any other value.
constexpr std::optional<address_type> address_type_from_mgmt(uint8_t code)
{
    switch (code) {
    case 0x01:
        return address_type::le_public;
    case 0x02:
        return address_type::le_random;
    default:
        return std::nullopt;
    }
}

// The 6LoWPAN control file numbers the kinds differently per command: "connect ADDR 1" public,
// "connect ADDR 2" random (its listing's "(type N)" uses the same numbers), but
// "disconnect ADDR 0" public and "disconnect ADDR 1" random.
constexpr unsigned lowpan_connect_type(address_type type)
{
    return type == address_type::le_random ? 2 : 1;
}

constexpr unsigned lowpan_disconnect_type(address_type type)
{
    return type == address_type::le_random ? 1 : 0;
}

// The kind that a listing's "(type N)" names; nothing for a number it does not use.
constexpr std::optional<address_type> address_type_from_listing(unsigned number)
{
    switch (number) {
    case 1:
        return address_type::le_public;
    case 2:
        return address_type::le_random;
    default:
        return std::nullopt;
    }
}

// A node as the radio knows it: the text of its address and the kind of address it is.
struct node_address {
    address_text address;
    address_type type = address_type::le_public;
};

inline bool same_node(const node_address &a, const node_address &b)
{
    return a.type == b.type && same_address(a.address.view(), b.address.view());
}
