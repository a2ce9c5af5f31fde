// SPDX-License-Identifier: GPL-2.0-or-later
// What the whitelist lists, one rule for every user, and rmwl's rewrite. Pure: text in, text or
// answers out.
//
// A well-formed `address="AA:BB:CC:DD:EE:FF"` (the word address, not the end of a longer word,
// then `="`, a well-formed address, `"`) on a line that is not a comment (`#` first, after
// blanks) names a whitelisted node, wherever it stands in the line and however many stand in it.
// addwl writes one three-line record per address (`{`, `<tab>address="ADDR"`, `}`); hand-written
// lines and one-line records count the same.
#pragma once

#include <cstddef>
#include <string_view>

#include "whitelist/text.h"

// One whitelisted address in a line: the 17 characters as stored, and where its whole
// `address="..."` stands (from `start` up to, not including, `end`).
struct listed_address {
    std::string_view address;
    std::size_t start = 0;
    std::size_t end = 0;
};

// The rule. The first address that the line lists from byte `from` on; false when there is none
// (always for a comment line).
bool next_listed_address(std::string_view line, std::size_t from, listed_address &found);
// Hands each address that the text lists to `found`, as stored and in file order, each time it
// stands there.
template <typename Found> void for_each_listed_address(std::string_view text, Found &&found)
{
    for (std::size_t at = 0; at < text.size();) {
        const std::string_view line = line_at(text, at);
        listed_address listed;
        for (std::size_t from = 0; next_listed_address(line, from, listed); from = listed.end)
            found(listed.address);
        at += line.size();
    }
}
// True when the line lists the address (compared ignoring case).
bool line_lists_address(std::string_view line, std::string_view address);
// True when any line of the text lists the address.
bool text_lists_address(std::string_view text, std::string_view address);

// Receives the pieces of a text in order.
using text_sink_func = void (*)(std::string_view piece, void *user_data);
// Hands over the file's content without the address, keeping every other byte: a record (a line
// that is `{` alone, up to the next line that is `}` alone) that lists the address and no other
// one goes whole; any other line that lists only the address goes; in a line that lists other
// addresses too only the address's own `address="..."` goes.
void write_without_address(std::string_view content, std::string_view address, text_sink_func sink,
                           void *user_data);
