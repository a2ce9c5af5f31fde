// SPDX-License-Identifier: GPL-2.0-or-later
// The whitelist as the store keeps it: its names and the lines its failures give. For the
// commands and the lookup; the rest of the program includes whitelist.h.
#pragma once

#include "whitelist/store.h"
#include "whitelist/whitelist.h"

inline constexpr stored_file whitelist_store = {
    .path = whitelist_path,
    .lock_path = lock_file_path,
    .directory = whitelist_directory,
    .create_mode = 0666,
    .rewrite_mode = -1,
    .rewriting = "is rewriting the white list through",
    .open_failed = "Open config failed",
    .read_failed = "Read config failed",
    .open_new_failed = "Open swap config failed",
    .write_new_failed = "Write swap config failed",
    .rename_failed = "Rename Fail",
    .sync_directory_failed = "Sync config directory failed",
};
