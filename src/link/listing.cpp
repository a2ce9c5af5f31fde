// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's listing of linked nodes: read to its end through a fixed buffer, one line at a
// time, whatever its length.
#include "link/lowpan.h"

#include "common/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{

// The next word of text separated by blanks; text keeps what follows it.
std::string_view next_word(std::string_view &text)
{
    std::size_t start = 0;
    while (start < text.size() && text[start] == ' ')
        ++start;
    std::size_t end = start;
    while (end < text.size() && text[end] != ' ')
        ++end;
    const std::string_view word(text.data() + start, end - start);
    text = std::string_view(text.data() + end, text.size() - end);
    return word;
}

// "(type N)" split at its blank: "(type" and "N)".
std::optional<address_type> listed_type(std::string_view tag, std::string_view number)
{
    if (tag != "(type" || number.size() != 2 || number[1] != ')' || number[0] < '0' ||
        number[0] > '9')
        return std::nullopt;
    return address_type_from_listing(static_cast<unsigned>(number[0] - '0'));
}

struct type_search {
    std::string_view address;
    std::optional<address_type> type;
};

void find_peer(std::string_view line, void *user_data)
{
    auto *search = static_cast<type_search *>(user_data);
    node_address peer;
    if (!search->type && lowpan_parse_peer(line, peer) &&
        same_address(peer.address.view(), search->address))
        search->type = peer.type;
}

// Every word of exactly 17 characters is taken for a linked node's address and printed as the
// kernel wrote it.
void print_addresses(std::string_view line, void *)
{
    while (!line.empty()) {
        const std::string_view word = next_word(line);
        if (word.size() == address_text_length)
            std::printf("%.*s\n", static_cast<int>(word.size()), word.data());
    }
}

} // namespace

bool lowpan_parse_peer(std::string_view line, node_address &peer)
{
    const std::string_view address = next_word(line);
    if (!is_address_text(address))
        return false;
    peer.address = to_address_text(address);
    const std::string_view tag = next_word(line);
    const std::string_view number = next_word(line);
    peer.type = listed_type(tag, number).value_or(address_type::le_public);
    return true;
}

bool lowpan_read_listing(lowpan_line_func on_line, void *user_data)
{
    descriptor control(open(lowpan_control_path, O_RDONLY | O_CLOEXEC));
    if (control.get() < 0)
        return false;

    char buffer[lowpan_line_size];
    std::size_t held = 0;
    bool overlong = false; // the line in the buffer began before it was last emptied
    for (;;) {
        const ssize_t count = read(control.get(), buffer + held, sizeof buffer - held);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        held += static_cast<std::size_t>(count);

        std::size_t start = 0;
        for (std::size_t i = 0; i < held; ++i) {
            if (buffer[i] != '\n')
                continue;
            if (!overlong)
                on_line(std::string_view(buffer + start, i - start), user_data);
            overlong = false;
            start = i + 1;
        }
        std::memmove(buffer, buffer + start, held - start);
        held -= start;
        if (held == sizeof buffer) {
            overlong = true;
            held = 0;
        }
    }
    if (held > 0 && !overlong)
        on_line(std::string_view(buffer, held), user_data);
    return true;
}

std::optional<address_type> lowpan_linked_type(std::string_view address)
{
    type_search search{address, std::nullopt};
    lowpan_read_listing(find_peer, &search);
    return search.type;
}

bool lscon(const char *)
{
    if (!lowpan_read_listing(print_addresses, nullptr)) {
        std::perror("Can not open 6lowpan controller");
        return false;
    }
    return true;
}
