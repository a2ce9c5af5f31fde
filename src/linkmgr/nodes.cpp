// SPDX-License-Identifier: GPL-2.0-or-later
#include "linkmgr/nodes.h"

namespace
{

bool is_free(const node_entry &entry)
{
    return entry.node.address.view().empty();
}

bool same_node(const node_entry &entry, const node_address &node)
{
    return !is_free(entry) && same_node(entry.node, node);
}

void begin_appearance(node_entry &entry, int64_t now)
{
    entry.appeared_at = now;
    entry.weight = node_weight::unweighed;
    entry.said = 0;
    entry.waiting = false;
    entry.known = false;
}

} // namespace

node_entry *nodes_find(node_table &table, const node_address &node)
{
    for (node_entry &entry : table.entries)
        if (same_node(entry, node))
            return &entry;
    return nullptr;
}

node_entry &nodes_heard(node_table &table, const node_address &node, int64_t now, bool &appeared)
{
    if (node_entry *entry = nodes_find(table, node)) {
        appeared = now - entry->heard_at > node_appearance_gap_ms;
        if (appeared)
            begin_appearance(*entry, now);
        entry->heard_at = now;
        return *entry;
    }
    node_entry *slot = nullptr;
    for (node_entry &entry : table.entries) {
        if (is_free(entry)) {
            slot = &entry;
            break;
        }
        if (slot == nullptr || entry.heard_at < slot->heard_at)
            slot = &entry;
    }
    *slot = node_entry{};
    slot->node = node;
    slot->heard_at = now;
    begin_appearance(*slot, now);
    appeared = true;
    return *slot;
}

bool nodes_first_telling(node_entry &entry, pass_reason reason)
{
    const uint32_t bit = 1u << static_cast<unsigned>(reason);
    if ((entry.said & bit) != 0)
        return false;
    entry.said |= bit;
    return true;
}

node_entry *nodes_next_waiting(node_table &table, int64_t now, int64_t fresh_ms)
{
    node_entry *best = nullptr;
    for (node_entry &entry : table.entries) {
        if (is_free(entry) || !entry.waiting || entry.weight == node_weight::refused)
            continue;
        if (now - entry.heard_at > fresh_ms) {
            entry.waiting = false;
            continue;
        }
        if (best == nullptr || (entry.known && !best->known) ||
            (entry.known == best->known && entry.waiting_since < best->waiting_since))
            best = &entry;
    }
    return best;
}

bool line_budget_take(line_budget &budget, int64_t now)
{
    if (now - budget.window_start >= line_budget_window_ms || now < budget.window_start) {
        budget.window_start = now;
        budget.used = 0;
    }
    if (budget.used >= line_budget_lines) {
        ++budget.held_back;
        return false;
    }
    ++budget.used;
    return true;
}

uint32_t line_budget_held_back(line_budget &budget, int64_t now)
{
    if (budget.held_back == 0)
        return 0;
    if (now - budget.window_start < line_budget_window_ms && budget.used >= line_budget_lines)
        return 0;
    const uint32_t count = budget.held_back;
    budget.held_back = 0;
    return count;
}
