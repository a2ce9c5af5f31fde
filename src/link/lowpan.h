// The kernel's 6LoWPAN control file.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char lowpan_control_path[] = "/sys/kernel/debug/bluetooth/6lowpan_control";
// The module's own switch: while it reads 0, a connect over an LE link that already exists (as
// after a pairing) is refused.
inline constexpr char lowpan_enable_path[] = "/sys/kernel/debug/bluetooth/6lowpan_enable";

// Every request is written as one block of this size: the text, its NUL, zero padding.
inline constexpr std::size_t lowpan_request_size = 64;
// How much of the kernel's listing of linked nodes is read.
inline constexpr std::size_t lowpan_listing_size = 216;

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

// 1 when the request was written, 0 otherwise.
int lowpan_control(const char *address, bool connect);

// The request and its result line ("Device ADDR connect ok!" or "... connect fail!" on standard
// output), the one way every caller links a node. True when the request was written.
bool connect_and_report(const char *address);
// The same for a disconnect ("Device ADDR disconnect ok!" or "... disconnect fail!").
bool disconnect_and_report(const char *address);

// Command handler: prints the address of every linked node, one per line. False when the control
// file cannot be opened.
bool lscon(const char *parameter);
