// SPDX-License-Identifier: GPL-2.0-or-later
// The bonds that the link manager holds: the bond file's records (whitelist/bonds.h) as last read,
// and those that a pairing of this run added where the file could not take them.
#pragma once

#include <cstddef>
#include <span>

#include "common/address.h"
#include "whitelist/bonds.h"

struct bond_memory {
    bond_list records;
    long long stamp = 0; // of the file as last read (bonds_stamp), to tell another's change
};

// True when the node has a long term key kept; with `secure_only`, one from a Secure Connections
// pairing (a legacy pairing's key is given away by a recording of that pairing).
bool bonds_known(const bond_memory &memory, const node_address &node, bool secure_only = false);
// The node of a record.
node_address bond_node(const bond_record &record);
// Reads the bond file (its trouble is said, and the daemon goes on with what could be read).
void bonds_read(bond_memory &memory);
// The keys of one pairing replace whatever the node had, in the file and in memory; a file that
// cannot take them is said in one line, and they are kept in memory for this run.
void bonds_keep(bond_memory &memory, std::span<const bond_record> keys);
// Reads the file again when another process changed it (rmwl, clearwl, an editor): the nodes
// whose keys it no longer holds go into `forgotten` (as many as there is room for); their count.
std::size_t bonds_follow_file(bond_memory &memory, std::span<node_address> forgotten);
