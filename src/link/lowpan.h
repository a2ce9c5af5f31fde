// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's 6LoWPAN control file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/address.h"

inline constexpr char lowpan_control_path[] = "/sys/kernel/debug/bluetooth/6lowpan_control";
// The module's own switch: while it reads 0, a connect over an LE link that already exists (as
// after a pairing) is refused.
inline constexpr char lowpan_enable_path[] = "/sys/kernel/debug/bluetooth/6lowpan_enable";

// Every request is written as one block of this size: the text, its NUL, zero padding.
inline constexpr std::size_t lowpan_request_size = 64;
// The longest listing line that is looked at. The kernel writes one line per linked node,
// "00:aa:01:01:00:01 (type 1)", 27 bytes; a longer line is no such line and is passed over.
inline constexpr std::size_t lowpan_line_size = 128;

// What keeps the kernel from taking a connect request, as far as its files show.
enum class lowpan_state : uint8_t {
    ready,
    no_control_file, // module not loaded, or debugfs not mounted
    disabled,        // 6lowpan_enable reads 0
};
// The state now. `over_existing_link`: connects will go over an LE link that already exists
// (pairing first), which needs 6lowpan_enable at 1; without it that switch is not looked at.
// An unreadable switch counts as ready: only a 0 read from it is known to refuse.
lowpan_state lowpan_status(bool over_existing_link);
// Prints the line for a change in what keeps nodes from being linked: what is missing and what
// to do about it, or that it is ready again. Nothing when the state is unchanged.
void report_lowpan_change(lowpan_state before, lowpan_state now);

// Asks for a connect or disconnect of the node, naming its kind of address in the command's own
// numbering. 1 when the request was written, 0 otherwise (errno then says why, when the write
// itself was refused).
int lowpan_control(const char *address, address_type type, bool connect);

// The request and its result line ("Device ADDR connect ok!" or "... connect fail!" on standard
// output), the one way every caller links a node. True when the request was written, and also,
// without a line, when the kernel answers that the node's link is already under way (EALREADY).
bool connect_and_report(const node_address &node);
// The same for a disconnect ("Device ADDR disconnect ok!" or "... disconnect fail!"), with the
// kind of address that the kernel's listing shows for the node (public when it is not listed,
// and the kernel then refuses the request).
bool disconnect_and_report(const char *address);

// Called with each line of the listing, without its newline.
using lowpan_line_func = void (*)(std::string_view line, void *user_data);
// Reads the kernel's whole listing of linked nodes, however long, and hands over each line. False,
// with errno from the open, when the control file cannot be opened; a failing read ends the
// listing early.
bool lowpan_read_listing(lowpan_line_func on_line, void *user_data);
// One line of the listing: true when it begins with an address, which then goes into peer with
// the kind that its "(type N)" names (public when it names none that the kernel uses).
bool lowpan_parse_peer(std::string_view line, node_address &peer);
// The kind of address of a node that the kernel lists as linked; nothing when it is not listed
// or the listing cannot be read.
std::optional<address_type> lowpan_linked_type(std::string_view address);

// Command handler: prints the address of every linked node, one per line. False when the control
// file cannot be opened.
bool lscon(const char *parameter);
