// SPDX-License-Identifier: GPL-2.0-or-later
// rmwl's rewrite on arbitrary file contents: the removed address is listed nowhere afterwards,
// every other listed address still is, nothing is added, and a file that does not list the
// address comes out byte for byte.
#include "whitelist/whitelist.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace
{

void append(std::string_view piece, void *user_data)
{
    static_cast<std::string *>(user_data)->append(piece);
}

// Every address that the text lists, line by line, as the commands read it.
std::vector<std::string> listed(std::string_view text)
{
    std::vector<std::string> addresses;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view line = text.substr(at, end - at);
        listed_address found;
        for (std::size_t from = 0; next_listed_address(line, from, found); from = found.end)
            addresses.emplace_back(found.address);
        at = end;
    }
    return addresses;
}

bool same(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20))
            return false;
    return true;
}

// True when every byte of `part` stands in `whole`, in the same order.
bool is_subsequence(std::string_view part, std::string_view whole)
{
    std::size_t i = 0;
    for (char c : whole)
        if (i < part.size() && part[i] == c)
            ++i;
    return i == part.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    // The first byte picks the address: one of a few, so that files built by the fuzzer name it.
    static const char *const addresses[] = {"AA:BB:CC:DD:EE:FF", "00:11:22:33:44:55",
                                            "aa:bb:cc:dd:ee:ff"};
    if (size < 1)
        return 0;
    const std::string_view address = addresses[data[0] % 3];
    const std::string_view content(reinterpret_cast<const char *>(data + 1), size - 1);

    std::string out;
    write_without_address(content, address, append, &out);

    const std::vector<std::string> before = listed(content);
    const std::vector<std::string> after = listed(out);
    bool listed_before = false;
    for (const std::string &a : before)
        listed_before = listed_before || same(a, address);
    if (!listed_before && out != content)
        std::abort();
    for (const std::string &a : after)
        if (same(a, address))
            std::abort();
    for (const std::string &a : before) {
        if (same(a, address))
            continue;
        bool kept = false;
        for (const std::string &b : after)
            kept = kept || b == a;
        if (!kept)
            std::abort();
    }
    if (!is_subsequence(out, content))
        std::abort();
    return 0;
}
