// SPDX-License-Identifier: GPL-2.0-or-later
// The console lines of a detached daemon, carried to the system log.
#pragma once

// Sends every line that the process writes to standard output to syslog as LOG_INFO, and every
// line written to standard error as LOG_ERR (ident "quillond", facility daemon, with the pid),
// one record per line, until the process ends. Meant for the daemon right after daemon(): its
// standard streams then point at /dev/null. A thread of its own, with every signal blocked,
// reads the two pipes that now stand behind descriptors 1 and 2, so the signals still reach the
// daemon's main loop; at exit the streams are flushed and the last lines logged before the
// process ends. Returns false, and leaves the output where it was, when the pipes or the thread
// cannot be had.
bool send_output_to_syslog();
