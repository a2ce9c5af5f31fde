// SPDX-License-Identifier: GPL-2.0-or-later
// The bond file's reader on arbitrary bytes: no crash, every record it gives is one the file may
// hold, and whatever it gives formats and reads back as the same records, with no damage, and
// formats again to the same text.
#include "whitelist/bonds.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace
{

void append(std::string_view piece, void *user_data)
{
    static_cast<std::string *>(user_data)->append(piece);
}

std::string format(const bond_list &list)
{
    std::string text;
    bonds_format(list.records(), append, &text);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    bond_list first;
    const std::size_t damaged = bonds_parse(text, first);
    // Each damaged line holds at least one byte.
    if (damaged > size)
        std::abort();
    for (const bond_record &record : first.records())
        if (!bond_record_valid(record))
            std::abort();

    const std::string formatted = format(first);
    bond_list second;
    if (bonds_parse(formatted, second) != 0 || second.size() != first.size())
        std::abort();
    for (std::size_t i = 0; i < first.size(); ++i)
        if (!(first.records()[i] == second.records()[i]))
            std::abort();
    if (format(second) != formatted)
        std::abort();
    return 0;
}
