// The whitelist file and its lock protocol, shared by every process.
#pragma once

#include <cstdio>

inline constexpr char whitelist_path[] = "/etc/bluetooth/quillond.conf";
inline constexpr char lock_file_path[] = "/etc/bluetooth/quillond.conf.swp";

void wait_for_lock_file();
FILE *open_whitelist_locked();
