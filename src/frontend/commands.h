// SPDX-License-Identifier: GPL-2.0-or-later
// The command words, the option tables and the usage text of the command line.
#pragma once

#include <getopt.h>

// A command handler gets the element after the command word (null when there is none) and
// returns false when it reported an error and did not do its job, so the process can say so in
// its exit status.
using command_handler = bool (*)(const char *parameter);

struct command {
    const char *name;
    command_handler handler;
    const char *description;
    bool takes_parameter; // the element after the word is its parameter (an address)
};

// Ends with a row whose name is null.
extern const command command_table[];

inline constexpr char short_options[] = "i:Ww:t:dhn:a::Sv";
// Long options without a short letter return these values, above every character.
inline constexpr int option_wait_for_controller = 0x100;
// Ends with an all-zero row; every long option returns its short letter, or one of the values
// above for those that have none.
extern const option long_options[];

void print_usage();
