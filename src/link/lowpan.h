// The kernel's 6LoWPAN control file.
#pragma once

inline constexpr char lowpan_control_path[] = "/sys/kernel/debug/bluetooth/6lowpan_control";

// 1 when the request was written, 0 otherwise.
int lowpan_control(const char *address, bool connect);
