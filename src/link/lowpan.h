// The kernel's 6LoWPAN control file.
#pragma once

#include <cstddef>

inline constexpr char lowpan_control_path[] = "/sys/kernel/debug/bluetooth/6lowpan_control";

// Every request is written as one block of this size: the text, its NUL, zero padding.
inline constexpr std::size_t lowpan_request_size = 64;
// How much of the kernel's listing of linked nodes is read.
inline constexpr std::size_t lowpan_listing_size = 216;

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
