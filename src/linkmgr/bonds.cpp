// SPDX-License-Identifier: GPL-2.0-or-later
#include "linkmgr/bonds.h"

#include <cstring>

namespace
{

bool names(const bond_record &record, const node_address &node)
{
    if (record.type != node.type)
        return false;
    uint8_t bytes[address_bytes];
    return parse_address(node.address.view(), bytes) &&
           std::memcmp(bytes, record.address, address_bytes) == 0;
}

bool same_node(const bond_record &a, const bond_record &b)
{
    return a.type == b.type && std::memcmp(a.address, b.address, address_bytes) == 0;
}

} // namespace

node_address bond_node(const bond_record &record)
{
    return node_address{
        format_address(std::span<const uint8_t, address_bytes>(record.address, address_bytes)),
        record.type};
}

bool bonds_known(const bond_memory &memory, const node_address &node, bool secure_only)
{
    for (const bond_record &record : memory.records.records())
        if (record.kind == bond_kind::ltk && names(record, node) &&
            (!secure_only || record.key_type >= 0x02))
            return true;
    return false;
}

void bonds_read(bond_memory &memory)
{
    memory.records.clear();
    bonds_load(memory.records, bonds_wait_ms, &memory.stamp);
}

void bonds_keep(bond_memory &memory, std::span<const bond_record> keys)
{
    if (keys.empty())
        return;
    if (bonds_store(keys)) {
        // What the file holds now, this pairing's keys among them.
        bond_list now;
        long long stamp = 0;
        if (bonds_load(now, bonds_wait_ms, &stamp)) {
            memory.records.clear();
            for (const bond_record &record : now.records())
                memory.records.add(record);
            memory.stamp = stamp;
            return;
        }
    }
    // Kept for this run only: the node's earlier keys give way to these.
    bond_list kept;
    for (const bond_record &record : memory.records.records())
        if (!same_node(record, keys.front()))
            kept.add(record);
    memory.records.clear();
    for (const bond_record &record : kept.records())
        memory.records.add(record);
    for (const bond_record &record : keys)
        memory.records.add(record);
}

std::size_t bonds_follow_file(bond_memory &memory, std::span<node_address> forgotten)
{
    const long long stamp = bonds_stamp();
    if (stamp == memory.stamp)
        return 0;
    bond_list now;
    long long read_stamp = 0;
    if (!bonds_load(now, 0, &read_stamp) && stamp != 0)
        return 0; // not readable now (a writer at work): next time
    std::size_t count = 0;
    for (const bond_record &old : memory.records.records()) {
        if (old.kind != bond_kind::ltk)
            continue;
        bool still = false;
        for (const bond_record &record : now.records())
            still = still || same_node(record, old);
        const node_address node = bond_node(old);
        for (std::size_t i = 0; i < count && !still; ++i)
            still = forgotten[i].type == node.type &&
                    same_address(forgotten[i].address.view(), node.address.view());
        if (!still && count < forgotten.size())
            forgotten[count++] = node;
    }
    memory.records.clear();
    for (const bond_record &record : now.records())
        memory.records.add(record);
    memory.stamp = read_stamp;
    return count;
}
