// SPDX-License-Identifier: GPL-2.0-or-later
#include "linkmgr/linkmgr.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "auth/credentials.h"
#include "auth/encryption.h"
#include "auth/pairing.h"
#include "common/byteorder.h"
#include "common/descriptor.h"
#include "controller/controller.h"
#include "discovery/keeper.h"
#include "discovery/match.h"
#include "eventloop/mainloop.h"
#include "eventloop/timer.h"
#include "link/lowpan.h"
#include "linkmgr/bonds.h"
#include "linkmgr/nodes.h"
#include "mgmt/mgmt.h"
#include "settings/settings.h"
#include "settings/stop.h"
#include "whitelist/whitelist.h"

namespace
{

// A node waiting for the pairing slot that has not been heard for this long has gone.
constexpr int64_t waiting_fresh_ms = 15'000;
// After a connect request for a node, its connection is its link under way for this long.
constexpr int64_t request_settles_ms = 10'000;
// Encryptions of a bonded node that fail in a row before its bond counts as refused (a node with
// another key makes the link fail, not always with the reason that says so).
constexpr unsigned encryption_failures_allowed = 3;
// How long the closing exchange waits for the kernel's answers.
constexpr long closing_grace_ms = 2000;
// The most nodes that the kernel's connection list holds for the daemon.
constexpr std::size_t device_list_room = 64;
// The most whitelisted addresses kept in mind (with -W), as many as the bond file may name.
constexpr std::size_t whitelist_room = bonds_max_nodes;
// Room for the keys of every usable bond in one Load Long Term Keys and one Load Identity
// Resolving Keys.
constexpr std::size_t keys_room = bonds_max_nodes * bonds_max_node_records;

// Device Connected: address 6, address type, flags 4, data length 2, data. Device Disconnected:
// address 6, address type, reason.
constexpr uint16_t device_event_length = 7;
constexpr uint16_t disconnected_length = 8;
// Load Long Term Keys: count 2, then per key address 6, address type, key type, central,
// encryption size, diversifier 2, random number 8, value 16. Load Identity Resolving Keys:
// count 2, then per key address 6, address type, value 16.
constexpr std::size_t ltk_record = 36;
constexpr std::size_t irk_record = 23;

std::optional<node_address> node_from(const uint8_t *bytes)
{
    const std::optional<address_type> type = address_type_from_mgmt(bytes[address_bytes]);
    if (!type)
        return std::nullopt;
    return node_address{
        format_address(std::span<const uint8_t, address_bytes>(bytes, address_bytes)), *type};
}

void address_and_type(const node_address &node, uint8_t (&out)[address_bytes + 1])
{
    parse_address(node.address.view(), std::span<uint8_t, address_bytes>(out, address_bytes));
    out[address_bytes] = mgmt_address_type(node.type);
}

// Every field starts at zero, so that the record takes no room in the program file (a router's
// flash); run_link_manager sets each one for its run.
struct manager {
    int dd = 0;
    bool use_whitelist = false;
    link_manager_memory *memory = nullptr;
    link_manager_end end = link_manager_end::stopped;
    bool ending = false;
    uint8_t local[address_bytes] = {};
    bool has_local = false;
    struct mgmt *pairing_client = nullptr;
    node_table nodes;
    line_budget budget;
    bond_memory bonds;
    // With -W: what the file listed at the latest read (its first whitelist_room addresses).
    address_text whitelist[whitelist_room];
    std::size_t whitelist_count = 0;
    // What this run put into the kernel's connection list.
    node_address in_list[device_list_room];
    std::size_t in_list_count = 0;
    bool full = false;
    bool credentials_fresh = false;  // mode 1: read in this cycle
    bool credentials_failed = false; // mode 1: the latest read failed
    lowpan_state lowpan = lowpan_state::ready;
    // The kernel takes a connect over an LE link that is up already (6lowpan_enable at 1): what a
    // node that the kernel connected from its connection list needs.
    bool connect_over_link = false;
    // The node being paired and what it was before: a bonded node that refused its key.
    node_address pairing_for;
    bool pairing_a_bonded = false;
    // Encryption failures in a row, per node (a few nodes at a time).
    struct strikes {
        node_address node;
        unsigned count = 0;
    } failures[encryption_slots];
};
manager lm;
discovery_keeper keeper;

void finish_run(link_manager_end end)
{
    if (lm.ending)
        return;
    lm.ending = true;
    lm.end = end;
    mainloop_quit();
}

// ---- What is said -------------------------------------------------------------------------

// A reason a node was passed over, once per appearance, with -v, within the line budget.
void tell(node_entry &entry, pass_reason reason, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void tell(node_entry &entry, pass_reason reason, const char *format, ...)
{
    if (!verbose || !nodes_first_telling(entry, reason))
        return;
    const int64_t now = monotonic_ms();
    if (const uint32_t held = line_budget_held_back(lm.budget, now))
        std::printf("(%u more lines about passed-over nodes were not shown)\n", held);
    if (!line_budget_take(lm.budget, now))
        return;
    std::printf("%s passed over: ", entry.node.address.c_str());
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::putchar('\n');
}

void tell_refusal(node_entry &entry, match_refusal why)
{
    switch (why) {
    case match_refusal::other_network:
        tell(entry, pass_reason::other_network, "another network name");
        break;
    case match_refusal::other_company:
        tell(entry, pass_reason::other_company, "another company identifier (0x%04X wanted)",
             node_company_id);
        break;
    case match_refusal::no_network_name:
        tell(entry, pass_reason::no_network_name, "no network name in its advertisement");
        break;
    case match_refusal::no_ipsp:
    case match_refusal::none:
        break;
    }
}

// ---- Bonds and the kernel's lists ------------------------------------------------------------

bool whitelisted(const node_address &node)
{
    for (std::size_t i = 0; i < lm.whitelist_count; ++i)
        if (same_address(lm.whitelist[i].view(), node.address.view()))
            return true;
    return false;
}

// A bond that may be used: with -W only for a node that the whitelist lists.
// With legacy pairing refused, only a Secure Connections pairing's key counts: the kernel is not
// given the others, and would pair the node on its own instead of encrypting.
bool bond_usable(const node_address &node)
{
    return auth_mode != 0 && bonds_known(lm.bonds, node, secure_connections_only) &&
           (!lm.use_whitelist || whitelisted(node));
}

void send(uint16_t opcode, std::span<const uint8_t> parameters)
{
    mgmt_send(mgmt_channel, opcode, controller_index(), static_cast<uint16_t>(parameters.size()),
              parameters.data(), nullptr, nullptr, nullptr);
}

// The kernel's key lists, replaced by the usable bonds. Keys of the legacy pairing are left out
// when legacy pairing is refused: a recording of that pairing gives them away.
void load_keys()
{
    static uint8_t ltks[2 + keys_room * ltk_record];
    static uint8_t irks[2 + keys_room * irk_record];
    uint16_t ltk_count = 0, irk_count = 0;
    for (const bond_record &key : lm.bonds.records.records()) {
        if (!bond_usable(bond_node(key)))
            continue;
        const uint8_t type = mgmt_address_type(key.type);
        if (key.kind == bond_kind::irk) {
            if (irk_count == keys_room)
                continue;
            uint8_t *at = irks + 2 + irk_count++ * irk_record;
            std::memcpy(at, key.address, address_bytes);
            at[6] = type;
            std::memcpy(at + 7, key.value, sizeof key.value);
            continue;
        }
        if ((secure_connections_only && key.key_type < 0x02) || ltk_count == keys_room)
            continue;
        uint8_t *at = ltks + 2 + ltk_count++ * ltk_record;
        std::memcpy(at, key.address, address_bytes);
        at[6] = type;
        at[7] = key.key_type;
        at[8] = key.central;
        at[9] = key.encryption_size;
        put_le16(at + 10, key.ediv);
        std::memcpy(at + 12, key.rand, sizeof key.rand);
        std::memcpy(at + 20, key.value, sizeof key.value);
    }
    put_le16(ltks, ltk_count);
    put_le16(irks, irk_count);
    send(MGMT_OP_LOAD_IRKS, {irks, 2 + irk_count * irk_record});
    send(MGMT_OP_LOAD_LONG_TERM_KEYS, {ltks, 2 + ltk_count * ltk_record});
}

bool listed_in_kernel(const node_address &node)
{
    for (std::size_t i = 0; i < lm.in_list_count; ++i)
        if (same_node(lm.in_list[i], node))
            return true;
    return false;
}

// Whether the kernel should connect the node by itself when it advertises, unless its failures
// hold it back or the router carries all it may: a bonded node, and without authentication a
// whitelisted one where a connect over an existing link is taken. (A whitelisted node that is to
// be paired is not: the kernel answers a Pair Device that comes before a fresh connection's set-up
// is done with a success that proves nothing. A pairing makes its own connection.)
bool wanted_in_kernel(const node_address &node)
{
    if (lm.full || backoff_holds(lm.memory->backoff, node.address.view()))
        return false;
    if (bond_usable(node))
        return true;
    return auth_mode == 0 && lm.use_whitelist && lm.connect_over_link && whitelisted(node);
}

// A static random address has its two most significant bits set; the kernel takes no other
// random address into its connection list.
bool may_be_static_random(const address_text &address)
{
    uint8_t bytes[address_bytes];
    return parse_address(address.view(), bytes) && (bytes[address_bytes - 1] & 0xC0) == 0xC0;
}

// Brings the kernel's connection list to what is wanted now.
void sync_device_list()
{
    node_address wanted[device_list_room];
    std::size_t count = 0;
    auto consider = [&wanted, &count](const node_address &node) {
        if (count == device_list_room || !wanted_in_kernel(node))
            return;
        for (std::size_t i = 0; i < count; ++i)
            if (same_node(wanted[i], node))
                return;
        wanted[count++] = node;
    };
    for (const bond_record &key : lm.bonds.records.records())
        if (key.kind == bond_kind::ltk)
            consider(bond_node(key));
    // A whitelisted node's kind of address is not known before it is heard: both are asked for
    // where both can be.
    if (auth_mode == 0 && lm.use_whitelist && lm.connect_over_link)
        for (std::size_t i = 0; i < lm.whitelist_count; ++i) {
            consider(node_address{lm.whitelist[i], address_type::le_public});
            if (may_be_static_random(lm.whitelist[i]))
                consider(node_address{lm.whitelist[i], address_type::le_random});
        }
    for (std::size_t i = 0; i < lm.in_list_count;) {
        bool keep = false;
        for (std::size_t j = 0; j < count && !keep; ++j)
            keep = same_node(wanted[j], lm.in_list[i]);
        if (keep) {
            ++i;
            continue;
        }
        uint8_t request[address_bytes + 1];
        address_and_type(lm.in_list[i], request);
        send(MGMT_OP_REMOVE_DEVICE, request);
        lm.in_list[i] = lm.in_list[--lm.in_list_count];
    }
    for (std::size_t j = 0; j < count; ++j) {
        if (listed_in_kernel(wanted[j]) || lm.in_list_count == device_list_room)
            continue;
        uint8_t request[address_bytes + 2];
        address_and_type(wanted[j], reinterpret_cast<uint8_t(&)[address_bytes + 1]>(request));
        request[address_bytes + 1] = MGMT_ADD_DEVICE_AUTO_CONNECT;
        send(MGMT_OP_ADD_DEVICE, request);
        lm.in_list[lm.in_list_count++] = wanted[j];
    }
}

void set_full(bool full)
{
    if (full == lm.full)
        return;
    lm.full = full;
    discovery_keeper_want(keeper, !full);
    sync_device_list();
}

// The router carries the most links it may: nothing more is taken (the discovery and the
// kernel's connection list rest until a link goes).
bool room_for_another()
{
    const connection_count count = count_connections();
    if (count == connection_count::gone) {
        finish_run(link_manager_end::controller_gone);
        return false;
    }
    set_full(count == connection_count::full);
    return !lm.full;
}

// ---- Linking ---------------------------------------------------------------------------------

unsigned &strikes_of(const node_address &node)
{
    manager::strikes *free_slot = nullptr;
    for (manager::strikes &s : lm.failures) {
        if (s.count != 0 && same_node(s.node, node))
            return s.count;
        if (s.count == 0 && free_slot == nullptr)
            free_slot = &s;
    }
    if (free_slot == nullptr)
        free_slot = &lm.failures[0];
    *free_slot = {node, 0};
    return free_slot->count;
}

// The connect request for a node that proved itself (or needs no proof), and what it means for
// its back-off. `connected`: its LE link is up (the kernel connected it, or a pairing or an
// encryption left it); otherwise the kernel connects it on its next report.
void link_node(const node_address &node, bool connected)
{
    if (node_entry *entry = nodes_find(lm.nodes, node)) {
        entry->waiting = false;
        entry->requested_at = monotonic_ms();
    }
    const bool linked = connect_and_report(node);
    if (!connected)
        discovery_keeper_refresh(keeper);
    if (linked)
        backoff_linked(lm.memory->backoff, node.address.view());
    else
        backoff_failed(lm.memory->backoff, node.address.view());
    // The connection list may change for a node that is held back now.
    sync_device_list();
}

void next_pairing();
void follow_bond_file();

void keep_bond(const pairing_result &result)
{
    bond_record keys[pairing_keys_kept];
    std::size_t count = 0;
    bool has_ltk = false;
    for (std::size_t i = 0; i < result.key_count; ++i)
        if (bond_record_authenticated(result.keys[i]) && bond_record_valid(result.keys[i])) {
            keys[count++] = result.keys[i];
            has_ltk = has_ltk || result.keys[i].kind == bond_kind::ltk;
        }
    // Without a long term key there is nothing to link by.
    if (has_ltk)
        bonds_keep(lm.bonds, {keys, count});
}

bool still_whitelisted(const node_address &node)
{
    if (!lm.use_whitelist)
        return true;
    // A writer at work is given a moment: the pairing is done, and the answer decides the link.
    const whitelist_answer answer =
        node_in_whitelist(node.address.c_str(), nullptr, nullptr, whitelist_lookup_wait_ms);
    return answer == whitelist_answer::listed;
}

void forget_in_kernel(const node_address &node)
{
    uint8_t request[address_bytes + 2];
    address_and_type(node, reinterpret_cast<uint8_t(&)[address_bytes + 1]>(request));
    request[address_bytes + 1] = 0x01; // and drop its link
    send(MGMT_OP_UNPAIR_DEVICE, request);
}

void pairing_done(const pairing_result &result, void *)
{
    const node_address node = lm.pairing_for;
    const bool was_bonded = lm.pairing_a_bonded;
    lm.pairing_a_bonded = false;
    if (lm.ending)
        return;
    // A pairing that ended without its connection (no answer, cancelled) leaves no Device
    // Connected to resume the discovery by.
    discovery_keeper_resume(keeper);
    switch (result.outcome) {
    case pairing_outcome::paired:
    case pairing_outcome::paired_before:
        // The whitelist may have changed while the node took its time: only a node that it
        // still lists is linked.
        if (!still_whitelisted(result.node) ||
            (!same_node(result.node, node) && !still_whitelisted(node))) {
            std::printf("Device %s is no longer in the white list: not linked\n",
                        result.node.address.c_str());
            forget_in_kernel(result.node);
            // Refused for the rest of its appearance, as its weighing would refuse it now.
            for (const node_address &n : {result.node, node})
                if (node_entry *entry = nodes_find(lm.nodes, n)) {
                    entry->weight = node_weight::refused;
                    entry->waiting = false;
                }
            break;
        }
        if (result.outcome == pairing_outcome::paired)
            keep_bond(result);
        link_node(result.node, true);
        break;
    default:
        backoff_failed(lm.memory->backoff, node.address.view());
        // A bonded node that could not prove itself keeps its bond: the kernel gets it back.
        if (was_bonded)
            load_keys();
        sync_device_list();
        break;
    }
    next_pairing();
}

// The next node in line gets the pairing slot.
void next_pairing()
{
    if (lm.ending || pairing_running() || auth_mode == 0)
        return;
    const int64_t now = monotonic_ms();
    node_entry *entry = nodes_next_waiting(lm.nodes, now, waiting_fresh_ms);
    while (entry != nullptr) {
        const bool bonded_repair = bonds_known(lm.bonds, entry->node);
        if (pairing_paused(lm.memory->guard)) {
            tell(*entry, pass_reason::guard_paused, "pairing paused for %lld s more",
                 static_cast<long long>(pairing_pause_left(lm.memory->guard)));
            entry->waiting = false;
        } else if (!room_for_another()) {
            return;
        } else {
            entry->waiting = false;
            lm.pairing_for = entry->node;
            lm.pairing_a_bonded = bonded_repair;
            if (pairing_start(lm.pairing_client, entry->node, lm.memory->guard, pairing_done,
                              nullptr)) {
                // The pairing's connection is made on the node's next report.
                discovery_keeper_refresh(keeper);
                return;
            }
        }
        entry = nodes_next_waiting(lm.nodes, now, waiting_fresh_ms);
    }
}

void wait_for_pairing(node_entry &entry, bool known)
{
    if (!entry.waiting) {
        entry.waiting = true;
        entry.waiting_since = monotonic_ms();
    }
    entry.known = entry.known || known;
    next_pairing();
}

void encryption_done(const node_address &node, encryption_outcome outcome, void *)
{
    if (lm.ending)
        return;
    unsigned &strikes = strikes_of(node);
    switch (outcome) {
    case encryption_outcome::encrypted:
        strikes = 0;
        // A bond that rmwl forgot meanwhile links nothing: the file decides, not the kernel's
        // copy of the keys.
        follow_bond_file();
        if (bond_usable(node))
            link_node(node, true);
        encryption_release(node);
        return;
    case encryption_outcome::failed:
        if (++strikes < encryption_failures_allowed)
            return; // its next advertisement tries again
        break;
    case encryption_outcome::key_refused:
        break;
    }
    strikes = 0;
    // The node has no key for the router any more (reflashed, reset): it pairs again, with the
    // passkey, if it has it.
    std::printf("Device %s refused its bond: pairing again with the passkey\n",
                node.address.c_str());
    bool appeared = false;
    node_entry &entry = nodes_heard(lm.nodes, node, monotonic_ms(), appeared);
    entry.weight = node_weight::acceptable;
    wait_for_pairing(entry, true);
}

// `connected`: the kernel has connected it already (one of the links counted); otherwise the
// caller has found room for it.
void start_encryption(const node_address &node, bool connected)
{
    // Forgotten just now: the kernel forgets it too, and its next report weighs it as a
    // stranger, to be paired with the passkey.
    follow_bond_file();
    if (!bond_usable(node))
        return;
    if (lm.has_local && encryption_start(node, lm.local, encryption_done, nullptr)) {
        if (!connected)
            discovery_keeper_refresh(keeper);
    } else if (!encryption_running(node))
        std::fprintf(stderr, "Device %s cannot be linked by its bond: %s\n", node.address.c_str(),
                     lm.has_local ? std::strerror(errno) : "the controller has no address");
}

// Whether something is already under way for the node, or it is linked. `connection_counts`:
// an LE connection to the node is a link under way (not so when the kernel has just connected
// it for the daemon's connection list).
bool busy_with(const node_address &node, const node_entry *entry, bool connection_counts = true)
{
    if (const node_address *paired = pairing_node(); paired != nullptr && same_node(*paired, node))
        return true;
    if (encryption_running(node))
        return true;
    if (entry != nullptr && entry->requested_at != 0 &&
        monotonic_ms() - entry->requested_at < request_settles_ms)
        return true;
    if (lowpan_linked_type(node.address.view())) {
        backoff_linked(lm.memory->backoff, node.address.view());
        return true;
    }
    // A link under way: the kernel connected, or connects, for a request of ours; a second
    // request would open a second channel.
    return connection_counts && le_connection_under_way(lm.dd, node);
}

// Mode 1 compares against the wireless configuration as it is now: read again at most once a
// cycle, when a node needs it or nodes are in view. A name or passkey that changed makes every
// node in view be weighed again at its next report.
bool credentials_ready()
{
    if (auth_mode != 1 || lm.credentials_fresh)
        return true;
    char before_name[node_ssid_max + 1];
    std::memcpy(before_name, node_ssid, sizeof before_name);
    const int before_length = node_ssid_len;
    char before_key[node_passkey_digits + 1];
    std::memcpy(before_key, node_passkey, sizeof before_key);
    lm.credentials_fresh = true; // one attempt a cycle, failed or not
    if (read_wifi_credentials() == -1) {
        if (!stop_requested())
            std::perror("Cannot read Wifi configuration.");
        lm.credentials_failed = true;
        return false;
    }
    const bool changed = lm.credentials_failed || before_length != node_ssid_len ||
                         std::memcmp(before_name, node_ssid, sizeof before_name) != 0 ||
                         std::memcmp(before_key, node_passkey, sizeof before_key) != 0;
    lm.credentials_failed = false;
    if (changed)
        for (node_entry &entry : lm.nodes.entries)
            if (entry.weight == node_weight::refused)
                entry.weight = node_weight::unweighed;
    return true;
}

// Whether a node was heard within the last cycle or two.
bool nodes_in_view()
{
    const int64_t since = monotonic_ms() - 2L * scan_interval * 1000;
    for (const node_entry &entry : lm.nodes.entries)
        if (!entry.node.address.view().empty() && entry.heard_at >= since)
            return true;
    return false;
}

// The weighing of this appearance: the advertisement, then the whitelist. False when the node is
// not acceptable, or could not be weighed now (it is weighed at its next report).
bool weigh(node_entry &entry, std::span<const uint8_t> data)
{
    if (!credentials_ready())
        return false;
    match_params params;
    params.auth_mode = auth_mode;
    params.company_id = node_company_id;
    params.ssid = {reinterpret_cast<const uint8_t *>(node_ssid),
                   static_cast<std::size_t>(node_ssid_len)};
    match_refusal why = match_refusal::none;
    if (match_advertising(data, params, &why) != match_verdict::accepted) {
        entry.weight = node_weight::refused;
        entry.waiting = false;
        tell_refusal(entry, why);
        return false;
    }
    if (lm.use_whitelist) {
        // Never held up by a writer (a stopped rmwl): a node that cannot be looked up now is
        // weighed at its next report.
        switch (node_in_whitelist(entry.node.address.c_str(), nullptr, nullptr, 0)) {
        case whitelist_answer::listed:
            if (!whitelisted(entry.node) && lm.whitelist_count < whitelist_room)
                lm.whitelist[lm.whitelist_count++] = entry.node.address;
            break;
        case whitelist_answer::not_listed:
            entry.weight = node_weight::refused;
            entry.waiting = false;
            return false;
        case whitelist_answer::busy:
        case whitelist_answer::stopped:
            return false;
        }
    }
    entry.weight = node_weight::acceptable;
    return true;
}

// An acceptable node: what its failures, the guard and the room allow, now.
void consider(node_entry &entry)
{
    const node_address node = entry.node;
    backoff_table &backoff = lm.memory->backoff;
    if (const uint32_t left = backoff_cycles_left(backoff, node.address.view()); left != 0) {
        tell(entry, pass_reason::backed_off,
             "its latest attempts failed, tried again in %u cycle%s (about %lld s)", left,
             left == 1 ? "" : "s", static_cast<long long>(left) * scan_interval);
        return;
    }
    if (!room_for_another()) {
        tell(entry, pass_reason::links_full, "the router carries %u links, the most it keeps",
             connection_list_room);
        return;
    }
    if (auth_mode == 0) {
        link_node(node, false);
        return;
    }
    if (bond_usable(node)) {
        start_encryption(node, false);
        return;
    }
    wait_for_pairing(entry, lm.use_whitelist);
}

// ---- Events ----------------------------------------------------------------------------------

void device_found(uint16_t, uint16_t length, const void *param, void *)
{
    if (lm.ending)
        return;
    const std::optional<found_device> device =
        parse_device_found({static_cast<const uint8_t *>(param), static_cast<std::size_t>(length)});
    if (!device)
        return;
    // Another program's discovery reports every device: only those that offer the IP Support
    // Service are nodes, and only they take a place in the table (a crowd of other devices would
    // push the nodes' memory of their appearances out).
    const match_params service_only;
    if (match_advertising(device->data, service_only) != match_verdict::accepted)
        return;
    bool appeared = false;
    node_entry &entry = nodes_heard(lm.nodes, device->node, monotonic_ms(), appeared);
    if (entry.weight == node_weight::refused || busy_with(entry.node, &entry))
        return;
    if (entry.weight == node_weight::unweighed && !weigh(entry, device->data))
        return;
    consider(entry);
}

void device_connected(uint16_t, uint16_t length, const void *param, void *)
{
    if (lm.ending || param == nullptr || length < device_event_length)
        return;
    // The kernel stopped the scan to make this connection: the nodes still waiting are heard
    // again now.
    discovery_keeper_resume(keeper);
    const std::optional<node_address> node = node_from(static_cast<const uint8_t *>(param));
    // Only the nodes that the daemon asked the kernel to connect by itself: the connections
    // made for a connect request, a pairing or an encryption are that step's own.
    if (!node || !listed_in_kernel(*node))
        return;
    bool appeared = false;
    node_entry &entry = nodes_heard(lm.nodes, *node, monotonic_ms(), appeared);
    if (busy_with(*node, &entry, false))
        return;
    if (bond_usable(*node)) {
        start_encryption(*node, true);
        return;
    }
    // A whitelisted node: its advertisement, when this appearance heard one, had its say, and
    // the whitelist as last read has its own.
    if (entry.weight == node_weight::refused || (lm.use_whitelist && !whitelisted(*node)))
        return;
    if (auth_mode == 0) {
        link_node(*node, true);
        return;
    }
    entry.weight = node_weight::acceptable;
    wait_for_pairing(entry, true);
}

void device_disconnected(uint16_t, uint16_t length, const void *param, void *)
{
    if (param == nullptr || length < disconnected_length)
        return;
    const auto *bytes = static_cast<const uint8_t *>(param);
    const std::optional<node_address> node = node_from(bytes);
    if (!node)
        return;
    // Whatever was under way for it is over with its link.
    if (node_entry *entry = nodes_find(lm.nodes, *node))
        entry->requested_at = 0;
    encryption_link_ended(*node, bytes[address_bytes + 1]);
    // With all the links the router keeps, one that goes makes room at once.
    if (lm.full && !lm.ending)
        room_for_another();
}

// Passkey and confirmation requests that no pairing of ours asked for (a node that asked for
// pairing itself, a kernel that pairs for a connection's security): refused, so that nobody
// learns the passkey or pairs without it. During a pairing, the pairing answers them all.
void unasked_passkey(uint16_t index, uint16_t length, const void *param, void *)
{
    if (pairing_running() || param == nullptr || length < address_bytes + 1)
        return;
    mgmt_reply(mgmt_channel, MGMT_OP_USER_PASSKEY_NEG_REPLY, index, address_bytes + 1, param,
               nullptr, nullptr, nullptr);
}

void unasked_confirmation(uint16_t index, uint16_t length, const void *param, void *)
{
    if (pairing_running() || param == nullptr || length < address_bytes + 1)
        return;
    mgmt_reply(mgmt_channel, MGMT_OP_USER_CONFIRM_NEG_REPLY, index, address_bytes + 1, param,
               nullptr, nullptr, nullptr);
}

void new_settings(uint16_t, uint16_t length, const void *param, void *)
{
    if (param == nullptr || length < mgmt_settings_length)
        return;
    if ((get_le32(static_cast<const uint8_t *>(param)) & MGMT_SETTING_POWERED) == 0)
        finish_run(link_manager_end::powered_off);
}

void index_removed(uint16_t, uint16_t, const void *, void *)
{
    finish_run(link_manager_end::controller_gone);
}

void discovery_refused(uint8_t status, void *)
{
    if (status == MGMT_STATUS_NOT_POWERED)
        finish_run(link_manager_end::powered_off);
    else if (status == MGMT_STATUS_INVALID_INDEX)
        finish_run(link_manager_end::controller_gone);
}

// The connections there already as the run starts: a linked node's stays (a restart keeps the
// links); a bonded node's is encrypted and linked; any other is a connection the kernel made for
// nobody (a pairing or an encryption of a daemon that went meanwhile: a node that is connected
// stops advertising and would never be heard again), and is dropped, so that the node advertises
// and is weighed like any other.
void connections_at_start(uint8_t status, uint16_t length, const void *param, void *)
{
    if (status != MGMT_STATUS_SUCCESS || param == nullptr || length < 2 || lm.ending)
        return;
    const auto *bytes = static_cast<const uint8_t *>(param);
    const unsigned count = get_le16(bytes);
    for (unsigned i = 0; i < count && 2u + (i + 1) * (address_bytes + 1) <= length; ++i) {
        const std::optional<node_address> node = node_from(bytes + 2 + i * (address_bytes + 1));
        if (!node || lowpan_linked_type(node->address.view()))
            continue;
        if (bond_usable(*node)) {
            start_encryption(*node, true);
            continue;
        }
        uint8_t request[address_bytes + 1];
        address_and_type(*node, request);
        send(MGMT_OP_DISCONNECT, request);
    }
}

// ---- The cycle -------------------------------------------------------------------------------

// The whitelist as the file lists it now; false when it could not be read now (a writer at
// work), and what was read before stays.
bool read_whitelist()
{
    std::size_t count = 0;
    if (whitelist_addresses(lm.whitelist, count, 0) != whitelist_answer::listed)
        return false;
    lm.whitelist_count = count;
    return true;
}

// The linked nodes that the whitelist does not list: at most as many as the router links.
struct sweep_context {
    node_address drop[2 * connection_list_room];
    std::size_t count = 0;
};

void sweep_line(std::string_view line, void *user_data)
{
    auto &context = *static_cast<sweep_context *>(user_data);
    node_address peer;
    if (!lowpan_parse_peer(line, peer) || whitelisted(peer) ||
        context.count == std::size(context.drop))
        return;
    context.drop[context.count++] = peer;
}

// The answer to a sweep's Disconnect: address and address type, as asked.
void drop_answer(uint8_t status, uint16_t length, const void *param, void *)
{
    if (param == nullptr || length < address_bytes + 1)
        return;
    const auto *bytes = static_cast<const uint8_t *>(param);
    const address_text address =
        format_address(std::span<const uint8_t, address_bytes>(bytes, address_bytes));
    std::printf(status == MGMT_STATUS_SUCCESS ? "Device %s disconnect ok!\n"
                                              : "Device %s disconnect fail!\n",
                address.c_str());
}

// With -W: a linked node that the whitelist no longer lists is dropped. Its LE link goes, not
// its 6LoWPAN channel alone: rmwl has most likely asked the kernel to close that channel a
// moment ago, and a second close of a channel whose close is under way deletes it without the
// 6LoWPAN module hearing of it, which leaves the node listed (and bt0 up) for good. The end of
// the link closes every channel on it in order, whatever state each is in.
void sweep_linked_nodes()
{
    static address_text before[whitelist_room];
    const std::size_t before_count = lm.whitelist_count;
    std::memcpy(before, lm.whitelist, before_count * sizeof before[0]);
    if (!read_whitelist())
        return; // a writer holds it: next cycle
    sweep_context context;
    lowpan_read_listing(sweep_line, &context);
    for (std::size_t i = 0; i < context.count; ++i) {
        std::printf("Device %s is no longer in the white list\n", context.drop[i].address.c_str());
        uint8_t request[address_bytes + 1];
        address_and_type(context.drop[i], request);
        mgmt_send(mgmt_channel, MGMT_OP_DISCONNECT, controller_index(), sizeof request, request,
                  drop_answer, nullptr, nullptr);
    }
    // Bonds of nodes that it lists no more, or lists again, leave or join the kernel's keys; and
    // what each node in view was weighed against changed: each is weighed again at its next
    // report (a node it lists no more is refused then, one it lists now accepted).
    bool changed = before_count != lm.whitelist_count;
    for (std::size_t i = 0; i < before_count && !changed; ++i)
        changed = !whitelisted(node_address{before[i], address_type::le_public});
    if (!changed)
        return;
    for (node_entry &entry : lm.nodes.entries) {
        entry.weight = node_weight::unweighed;
        entry.waiting = false;
    }
    if (auth_mode != 0)
        load_keys();
    sync_device_list();
}

// A bond that another process forgot (rmwl, clearwl) goes from the kernel too.
void follow_bond_file()
{
    node_address forgotten[device_list_room];
    const std::size_t count = bonds_follow_file(lm.bonds, forgotten);
    for (std::size_t i = 0; i < count; ++i)
        forget_in_kernel(forgotten[i]);
    if (count == 0)
        return;
    load_keys();
    sync_device_list();
}

// What keeps nodes from being linked, said when it changes; and whether a connect may go over a
// link that stands (6lowpan_enable at 1), which authentication mode has just looked at.
void look_at_lowpan()
{
    const lowpan_state now = lowpan_status(auth_mode != 0);
    report_lowpan_change(lm.lowpan, now);
    lm.lowpan = now;
    lm.connect_over_link = (auth_mode != 0 ? now : lowpan_status(true)) == lowpan_state::ready;
}

void cycle(int fd, uint32_t, void *)
{
    if (timer_drain(fd) == 0 || lm.ending)
        return;
    backoff_next_cycle(lm.memory->backoff);
    look_at_lowpan();
    if (controller_gone(lm.dd)) {
        finish_run(link_manager_end::controller_gone);
        return;
    }
    if (!room_for_another() && lm.ending)
        return;
    lm.credentials_fresh = false;
    if (auth_mode == 1 && nodes_in_view())
        credentials_ready();
    if (lm.use_whitelist)
        sweep_linked_nodes();
    if (auth_mode != 0)
        follow_bond_file();
    sync_device_list();
    discovery_keeper_retry(keeper);
    next_pairing();
}

void netdev_readable(int, uint32_t, void *user_data)
{
    netdev_watch_read(*static_cast<netdev_watch *>(user_data));
}

// ---- Closing ---------------------------------------------------------------------------------

struct closing {
    unsigned outstanding = 0;
};

void closing_answer(uint8_t, uint16_t, const void *, void *user_data)
{
    auto *c = static_cast<closing *>(user_data);
    if (--c->outstanding == 0)
        mainloop_quit();
}

void closing_timeout(int fd, uint32_t, void *)
{
    timer_drain(fd);
    mainloop_quit();
}

// The discovery of ours is stopped and the kernel's connection list emptied, in an exchange of
// their own that no further signal cuts short: neither may outlive the daemon (a kernel that goes
// on connecting nodes nobody links would only drain their batteries).
void close_up(bool discovery_may_run, bool list_used, const std::optional<node_address> &pairing)
{
    if (!discovery_may_run && !list_used && !pairing)
        return;
    const signals_held held(stop_signals());
    open_mgmt_channel();
    closing c;
    const uint16_t index = controller_index();
    // A pairing cut short: the kernel would go on with it, and hold the node's link, for nobody.
    if (pairing) {
        uint8_t request[address_bytes + 1];
        address_and_type(*pairing, request);
        if (mgmt_send(mgmt_channel, MGMT_OP_CANCEL_PAIR_DEVICE, index, sizeof request, request,
                      closing_answer, &c, nullptr) != 0)
            ++c.outstanding;
    }
    if (discovery_may_run) {
        const uint8_t type = discovery_type_le;
        if (mgmt_send(mgmt_channel, MGMT_OP_STOP_DISCOVERY, index, 1, &type, closing_answer, &c,
                      nullptr) != 0)
            ++c.outstanding;
    }
    if (list_used) {
        const uint8_t everything[address_bytes + 1] = {};
        if (mgmt_send(mgmt_channel, MGMT_OP_REMOVE_DEVICE, index, sizeof everything, everything,
                      closing_answer, &c, nullptr) != 0)
            ++c.outstanding;
    }
    if (c.outstanding == 0)
        return;
    const descriptor timer(timer_new());
    if (timer.get() >= 0 && timer_arm(timer.get(), closing_grace_ms))
        mainloop_add_fd(timer.get(), EPOLLIN, closing_timeout, nullptr, nullptr);
    mainloop_run();
}

} // namespace

link_manager_end run_link_manager(int dd, bool use_whitelist, netdev_watch &interfaces,
                                  link_manager_memory &memory)
{
    lm.ending = false;
    lm.end = link_manager_end::stopped;
    lm.dd = dd;
    lm.use_whitelist = use_whitelist;
    lm.memory = &memory;
    lm.nodes = node_table{};
    lm.in_list_count = 0;
    lm.full = false;
    lm.credentials_fresh = false;
    lm.pairing_a_bonded = false;
    lm.has_local = controller_address(dd, lm.local);
    // What keeps nodes from being linked is said first, also when nothing else can run.
    look_at_lowpan();

    open_mgmt_channel();
    const uint16_t index = controller_index();
    lm.pairing_client = auth_mode != 0 ? mgmt_new_default() : nullptr;
    if (auth_mode != 0 && lm.pairing_client == nullptr) {
        std::fputs("Failed to open management socket\n", stderr);
        return link_manager_end::failed;
    }
    mgmt_register(mgmt_channel, MGMT_EV_DEVICE_FOUND, index, device_found, nullptr, nullptr);
    mgmt_register(mgmt_channel, MGMT_EV_DEVICE_CONNECTED, index, device_connected, nullptr,
                  nullptr);
    mgmt_register(mgmt_channel, MGMT_EV_DEVICE_DISCONNECTED, index, device_disconnected, nullptr,
                  nullptr);
    mgmt_register(mgmt_channel, MGMT_EV_USER_PASSKEY_REQUEST, index, unasked_passkey, nullptr,
                  nullptr);
    mgmt_register(mgmt_channel, MGMT_EV_USER_CONFIRM_REQUEST, index, unasked_confirmation, nullptr,
                  nullptr);
    mgmt_register(mgmt_channel, MGMT_EV_NEW_SETTINGS, index, new_settings, nullptr, nullptr);
    mgmt_register(mgmt_channel, MGMT_EV_INDEX_REMOVED, index, index_removed, nullptr, nullptr);

    keeper = discovery_keeper{};
    descriptor cycle_timer(timer_new());
    if (!discovery_keeper_open(keeper, index, scan_window, discovery_refused, nullptr) ||
        cycle_timer.get() < 0 || !timer_arm(cycle_timer.get(), scan_interval * 1000L, true) ||
        mainloop_add_fd(cycle_timer.get(), EPOLLIN, cycle, nullptr, nullptr) < 0) {
        mgmt_unref(lm.pairing_client);
        lm.pairing_client = nullptr;
        return link_manager_end::failed;
    }
    if (interfaces.socket.get() >= 0)
        mainloop_add_fd(interfaces.socket.get(), EPOLLIN, netdev_readable, &interfaces, nullptr);

    // The kernel's connection list is the daemon's: what a killed predecessor left goes first.
    const uint8_t everything[address_bytes + 1] = {};
    send(MGMT_OP_REMOVE_DEVICE, everything);
    if (use_whitelist)
        read_whitelist();
    if (auth_mode != 0) {
        bonds_read(lm.bonds);
        load_keys();
    }
    room_for_another();
    sync_device_list();
    mgmt_send(mgmt_channel, MGMT_OP_GET_CONNECTIONS, index, 0, nullptr, connections_at_start,
              nullptr, nullptr);
    discovery_keeper_want(keeper, !lm.full);

    // A stop that came before the loop was ready would not have ended it.
    if (!stop_requested() && !lm.ending)
        mainloop_run();

    lm.ending = true;
    std::optional<node_address> pairing;
    if (const node_address *node = pairing_node())
        pairing = *node;
    pairing_abandon();
    encryption_release_all();
    discovery_keeper_close(keeper);
    const bool discovery_may_run = discovery_keeper_may_run(keeper);
    const bool list_used = lm.in_list_count != 0;
    mgmt_unref(lm.pairing_client);
    lm.pairing_client = nullptr;
    if (lm.end != link_manager_end::controller_gone)
        close_up(discovery_may_run, list_used, pairing);
    return stop_requested() ? link_manager_end::stopped : lm.end;
}
