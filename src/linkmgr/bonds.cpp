// SPDX-License-Identifier: GPL-2.0-or-later
#include "linkmgr/bonds.h"

namespace
{

bool same_node(const node_address &a, const node_address &b)
{
    return a.type == b.type && same_address(a.address.view(), b.address.view());
}

} // namespace

const bond *bonds_find(const bond_set &set, const node_address &node)
{
    for (const bond &b : set.nodes)
        if (same_node(b.node, node))
            return &b;
    return nullptr;
}

void bonds_load(bond_set &set)
{
    set.nodes.clear();
}

void bonds_keep(bond_set &set, const bond &b)
{
    for (bond &kept : set.nodes)
        if (same_node(kept.node, b.node)) {
            kept = b;
            return;
        }
    set.nodes.push_back(b);
}

bool bonds_reload(bond_set &, std::vector<node_address> &forgotten)
{
    forgotten.clear();
    return false;
}
