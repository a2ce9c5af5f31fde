// SPDX-License-Identifier: GPL-2.0-or-later
// Small text helpers shared by the parts of the whitelist room (the rule, the store, the
// commands, the bond file). Nothing here throws: no exception support is linked into quillond.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string_view>

// At most length characters of text from start on; nothing when start lies past the end. Unlike
// string_view::substr it never throws.
constexpr std::string_view part(std::string_view text, std::size_t start,
                                std::size_t length = std::string_view::npos)
{
    if (start > text.size())
        return {};
    return {text.data() + start, std::min(length, text.size() - start)};
}

// The line that starts at `at`, with its newline when it has one.
constexpr std::string_view line_at(std::string_view text, std::size_t at)
{
    const std::size_t newline = text.find('\n', at);
    return part(text, at, newline == std::string_view::npos ? newline : newline + 1 - at);
}

constexpr bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// A message that names its cause itself, on standard error: no errno text after it.
inline void say(const char *message)
{
    std::fprintf(stderr, "%s\n", message);
}
