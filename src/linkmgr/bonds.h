// SPDX-License-Identifier: GPL-2.0-or-later
// The bonds that the link manager holds: per node, the keys its pairing with the passkey left,
// as kept in the bond file (whitelist/bonds.h) and loaded into the kernel.
#pragma once

#include <cstddef>
#include <vector>

#include "auth/pairing.h"
#include "common/address.h"

struct bond {
    node_address node; // its identity address
    pairing_key keys[pairing_keys_kept];
    std::size_t count = 0;
};

struct bond_set {
    std::vector<bond> nodes;
    // What the file was when it was read last, to tell a change by another process.
    long long stamp = 0;
};

// The node's bond, or null.
const bond *bonds_find(const bond_set &set, const node_address &node);
// Reads the bond file into the set (what cannot be read is said, and the daemon goes on with
// what could be).
void bonds_load(bond_set &set);
// The node's keys replace whatever it had, in the set and in the file; a file that cannot be
// written is said in one line, and the bond is kept in the set for this run.
void bonds_keep(bond_set &set, const bond &b);
// Reads the file again when another process changed it; `forgotten` receives the nodes whose
// bonds it no longer holds. False when nothing changed.
bool bonds_reload(bond_set &set, std::vector<node_address> &forgotten);
