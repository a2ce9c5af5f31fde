// SPDX-License-Identifier: GPL-2.0-or-later
#include "discovery/backoff.h"

namespace
{

// Keeps a fixed table of failing nodes, each stamped with the cycle of its latest failure and a
// pause that doubles on repeated failure. The caller advances the cycle, and backoff_holds
// compares the cycles elapsed since the stamp with the pause. An empty address marks a free slot,
// so resetting an entry both forgets the node and releases its place.
bool in_use(const backoff_entry &entry)
{
    return entry.address.text[0] != '\0';
}

// The node's entry, or null; const for a const table.
template <class Table>
auto find(Table &table, std::string_view address) -> decltype(&table.entries[0])
{
    for (auto &entry : table.entries)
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
        // Compares ages, not cycle numbers: the unsigned difference stays right when the counter
        // wraps.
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
    // same_address never matches a shorter text, so such an entry could not be found again and
    // each failure would take another slot.
    if (address.size() < address_text_length)
        return;
    backoff_entry *entry = find(table, address);
    if (entry == nullptr) {
        entry = &make_room(table);
        *entry = {};
        entry->address = to_address_text(address);
        entry->pause = 1;
    } else {
        // Testing against half the limit caps the doubling: 8 becomes 16, 16 becomes 32, and 32
        // stays.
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
    const backoff_entry *entry = find(table, address);
    // With a failure in cycle 10 and a pause of 2, cycles 11 and 12 are held and 13 is not.
    return entry != nullptr && table.cycle - entry->failed_in <= entry->pause;
}

uint32_t backoff_cycles_left(const backoff_table &table, std::string_view address)
{
    const backoff_entry *entry = find(table, address);
    if (entry == nullptr || table.cycle - entry->failed_in > entry->pause)
        return 0;
    return entry->failed_in + entry->pause + 1 - table.cycle;
}
