// Process-wide settings, written while the command line is parsed and read by every layer
// above this one (the scan, the authentication, the daemon cycle).
#pragma once

inline int scan_interval = 10; // seconds, 1 to 300
inline int scan_window = 5;    // seconds, 1 to 30
inline int wifi_instance = 0;  // wireless section index for uci
inline int auth_mode = 0;      // 0 none, 1 from the wireless configuration, 2 from -a NAME:KEY
inline int dev_id = -1;        // HCI device number, also the management controller index
