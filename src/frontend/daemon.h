// The daemon cycle: count, scan, connect or pair, stop check, pause.
#pragma once

// Returns only after an orderly stop; ends the process with status 1 on a fatal failure.
void run_daemon(const char *interface, bool use_whitelist);
