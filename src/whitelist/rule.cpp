// SPDX-License-Identifier: GPL-2.0-or-later
#include "whitelist/rule.h"

#include "common/address.h"
#include "whitelist/text.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace
{

constexpr std::string_view address_marker = "address=\"";
// `address="`, the address, the closing quote.
constexpr std::size_t listed_length = address_marker.size() + address_text_length + 1;

constexpr bool is_word_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_comment(std::string_view line)
{
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i]))
        ++i;
    return i < line.size() && line[i] == '#';
}

// True for a line that holds the character alone, with blanks and its line end around it.
bool line_is_alone(std::string_view line, char c)
{
    bool seen = false;
    for (char x : line) {
        if (x == c && !seen)
            seen = true;
        else if (!is_blank(x) && x != '\r' && x != '\n')
            return false;
    }
    return seen;
}

// Whether the line lists the address, and whether it lists any other one.
void note_addresses(std::string_view line, std::string_view address, bool &lists_it,
                    bool &lists_other)
{
    listed_address found;
    for (std::size_t from = 0; next_listed_address(line, from, found); from = found.end)
        (same_address(found.address, address) ? lists_it : lists_other) = true;
}

// The line without the address's own `address="..."`, written into out (room for the line);
// its length.
std::size_t cut_address(std::string_view line, std::string_view address, char *out)
{
    std::size_t kept = 0;
    std::size_t length = 0;
    listed_address found;
    for (std::size_t from = 0; next_listed_address(line, from, found); from = found.end) {
        if (!same_address(found.address, address))
            continue;
        std::memcpy(out + length, line.data() + kept, found.start - kept);
        length += found.start - kept;
        kept = found.end;
    }
    std::memcpy(out + length, line.data() + kept, line.size() - kept);
    return length + line.size() - kept;
}

void write_line_without(std::string_view line, std::string_view address, text_sink_func sink,
                        void *user_data)
{
    bool lists_it = false;
    bool lists_other = false;
    note_addresses(line, address, lists_it, lists_other);
    if (!lists_it) {
        sink(line, user_data);
        return;
    }
    if (!lists_other)
        return;
    // The other nodes of the line stay listed. What stood left and right of a cut can make the
    // address once more (`address="address="ADDR"ADDR"`): cut until it is gone.
    char *buffers = static_cast<char *>(std::malloc(2 * line.size()));
    if (buffers == nullptr)
        std::abort(); // as plain new does; the old list stays, its lock file is a dead writer's
    char *out = buffers;
    char *spare = buffers + line.size();
    std::string_view rest = line;
    do {
        rest = {out, cut_address(rest, address, out)};
        std::swap(out, spare);
    } while (line_lists_address(rest, address));
    sink(rest, user_data);
    std::free(buffers);
}

// Where the record whose body starts at `body` ends (past its `}` line), when it lists the
// address and no other one; npos when it is no such record.
std::size_t end_of_record_of(std::string_view text, std::size_t body, std::string_view address)
{
    bool lists_it = false;
    bool lists_other = false;
    for (std::size_t at = body; at < text.size();) {
        const std::string_view line = line_at(text, at);
        if (line_is_alone(line, '}'))
            return lists_it && !lists_other ? at + line.size() : std::string_view::npos;
        if (line_is_alone(line, '{'))
            break;
        note_addresses(line, address, lists_it, lists_other);
        at += line.size();
    }
    return std::string_view::npos;
}

} // namespace

bool next_listed_address(std::string_view line, std::size_t from, listed_address &found)
{
    if (is_comment(line))
        return false;
    for (std::size_t at = line.find(address_marker, from); at != std::string_view::npos;
         at = line.find(address_marker, at + 1)) {
        // The word address itself, not the end of another one (mac_address, ipaddress).
        if (at > 0 && is_word_character(line[at - 1]))
            continue;
        const std::size_t value = at + address_marker.size();
        const std::string_view field = part(line, value, address_text_length);
        if (!is_address_text(field) || part(line, value + address_text_length, 1) != "\"")
            continue;
        found = {field, at, at + listed_length};
        return true;
    }
    return false;
}

bool line_lists_address(std::string_view line, std::string_view address)
{
    bool lists_it = false;
    bool lists_other = false;
    note_addresses(line, address, lists_it, lists_other);
    return lists_it;
}

void write_without_address(std::string_view content, std::string_view address, text_sink_func sink,
                           void *user_data)
{
    for (std::size_t at = 0; at < content.size();) {
        const std::string_view line = line_at(content, at);
        if (line_is_alone(line, '{')) {
            const std::size_t end = end_of_record_of(content, at + line.size(), address);
            if (end != std::string_view::npos) {
                at = end;
                continue;
            }
        }
        // A record with other addresses too, or any other line: line by line.
        write_line_without(line, address, sink, user_data);
        at += line.size();
    }
}

bool text_lists_address(std::string_view text, std::string_view address)
{
    for (std::size_t at = 0; at < text.size();) {
        const std::string_view line = line_at(text, at);
        if (line_lists_address(line, address))
            return true;
        at += line.size();
    }
    return false;
}
