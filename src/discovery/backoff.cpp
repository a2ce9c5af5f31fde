#include "discovery/backoff.h"

#include <cstring>

namespace
{

bool in_use(const backoff_entry &entry)
{
    return entry.address.text[0] != '\0';
}

backoff_entry *find(backoff_table &table, std::string_view address)
{
    for (backoff_entry &entry : table.entries)
        if (in_use(entry) && same_address(entry.address.view(), address))
            return &entry;
    return nullptr;
}

// A free slot, else the one whose latest failure lies furthest back.
backoff_entry &make_room(backoff_table &table)
{
    backoff_entry *oldest = &table.entries[0];
    for (backoff_entry &entry : table.entries) {
        if (!in_use(entry))
            return entry;
        if (table.cycle - entry.failed_in > table.cycle - oldest->failed_in)
            oldest = &entry;
    }
    return *oldest;
}

} // namespace

void backoff_next_cycle(backoff_table &table)
{
    ++table.cycle;
}

void backoff_failed(backoff_table &table, std::string_view address)
{
    if (address.size() < address_text_length)
        return;
    backoff_entry *entry = find(table, address);
    if (entry == nullptr) {
        entry = &make_room(table);
        *entry = {};
        std::memcpy(entry->address.text, address.data(), address_text_length);
        entry->pause = 1;
    } else {
        entry->pause =
            entry->pause >= backoff_longest_pause / 2 ? backoff_longest_pause : entry->pause * 2;
    }
    entry->failed_in = table.cycle;
}

void backoff_linked(backoff_table &table, std::string_view address)
{
    if (backoff_entry *entry = find(table, address))
        *entry = {};
}

bool backoff_holds(const backoff_table &table, std::string_view address)
{
    for (const backoff_entry &entry : table.entries)
        if (in_use(entry) && same_address(entry.address.view(), address))
            return table.cycle - entry.failed_in <= entry.pause;
    return false;
}
