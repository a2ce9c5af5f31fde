// SPDX-License-Identifier: GPL-2.0-or-later
#include "linkmgr/bonds.h"

node_address bond_node(const bond_record &record)
{
    return node_address{
        format_address(std::span<const uint8_t, address_bytes>(record.address, address_bytes)),
        record.type};
}

bool bonds_known(const bond_memory &memory, const node_address &node, bool secure_only)
{
    // The text address is parsed into a record so that it can be compared with the stored ones; a
    // malformed address counts as not known.
    bond_record wanted{};
    if (!parse_address(node.address.view(), wanted.address))
        return false;
    wanted.type = node.type;
    // Identity resolving keys alone don't make a node known. With `secure_only`, key types 0x00
    // and 0x01 are passed over and 0x02 upwards count.
    for (const bond_record &record : memory.records.records())
        if (record.kind == bond_kind::ltk && same_bond_node(record, wanted) &&
            (!secure_only || record.key_type >= 0x02))
            return true;
    return false;
}

void bonds_read(bond_memory &memory)
{
    bonds_load(memory.records, bonds_wait_ms, &memory.stamp);
}

void bonds_keep(bond_memory &memory, std::span<const bond_record> keys)
{
    // The fallback below reads `keys.front()`, which needs at least one key.
    if (keys.empty())
        return;
    if (bonds_store(keys)) {
        // What the file holds now, this pairing's keys among them.
        bond_list now;
        long long stamp = 0;
        if (bonds_load(now, bonds_wait_ms, &stamp)) {
            memory.records.swap(now);
            memory.stamp = stamp;
            return;
        }
    }
    // Kept for this run only: the node's earlier keys give way to these.
    bond_list kept;
    // All of `keys` must belong to one node, since only the first is compared. The stamp is left
    // alone: while the file stays unchanged, bonds_follow_file returns early and these keys last;
    // a later change to the file replaces them with what it holds.
    for (const bond_record &record : memory.records.records())
        if (!same_bond_node(record, keys.front()))
            kept.add(record);
    for (const bond_record &record : keys)
        kept.add(record);
    memory.records.swap(kept);
}

std::size_t bonds_follow_file(bond_memory &memory, std::span<node_address> forgotten)
{
    const long long stamp = bonds_stamp();
    if (stamp == memory.stamp)
        return 0;
    bond_list now;
    long long read_stamp = 0;
    // A missing file loads as an empty list: every bond was forgotten.
    if (!bonds_load(now, 0, &read_stamp))
        return 0; // not readable now (a writer at work): next time
    std::size_t count = 0;
    for (const bond_record &old : memory.records.records()) {
        if (old.kind != bond_kind::ltk)
            continue;
        bool still = false;
        for (const bond_record &record : now.records())
            still = still || same_bond_node(record, old);
        const node_address node = bond_node(old);
        // A node may have several long term keys: with two records gone, the second finds the node
        // in `forgotten` already and is not counted again.
        for (std::size_t i = 0; i < count && !still; ++i)
            still = same_node(forgotten[i], node);
        if (!still && count < forgotten.size())
            forgotten[count++] = node;
    }
    // Swapped only after the comparison, which needs the old records. A failed load returns before
    // this with the old stamp, so the next call tries again.
    memory.records.swap(now);
    memory.stamp = read_stamp;
    return count;
}
