// SPDX-License-Identifier: GPL-2.0-or-later
// What keeps the kernel from taking a connect, read from the module's files in a private
// /sys/kernel/debug.
#include "link/lowpan.h"

#include "harness.h"

#include <cstdio>
#include <optional>
#include <string>

namespace
{

struct status_case {
    const char *name;
    bool control_file;
    std::optional<std::string> enable; // the switch's content; none: no such file
    lowpan_state plain;                // a connect without an LE link of its own
    lowpan_state over_link;            // a connect over the link a pairing made
};

void PrintTo(const status_case &c, std::ostream *os)
{
    *os << c.name;
}

const status_case status_cases[] = {
    {"no_module", false, std::nullopt, lowpan_state::no_control_file,
     lowpan_state::no_control_file},
    // debugfs can keep the switch while the control file is gone: the missing file comes first.
    {"no_control_file_switch_on", false, "1\n", lowpan_state::no_control_file,
     lowpan_state::no_control_file},
    {"switch_off", true, "0\n", lowpan_state::ready, lowpan_state::disabled},
    {"switch_on", true, "1\n", lowpan_state::ready, lowpan_state::ready},
    // Only a 0 read from the switch is known to refuse.
    {"switch_missing", true, std::nullopt, lowpan_state::ready, lowpan_state::ready},
    {"switch_empty", true, "", lowpan_state::ready, lowpan_state::ready},
};

class status : public harness::sandboxed, public ::testing::WithParamInterface<status_case>
{
};

TEST_P(status, from_the_module_files)
{
    const status_case &c = GetParam();
    if (!c.control_file)
        std::remove(lowpan_control_path);
    std::remove(lowpan_enable_path);
    if (c.enable)
        harness::write_file(lowpan_enable_path, *c.enable);
    EXPECT_EQ(lowpan_status(false), c.plain);
    EXPECT_EQ(lowpan_status(true), c.over_link);
}

INSTANTIATE_TEST_SUITE_P(link, status, ::testing::ValuesIn(status_cases), harness::case_name());

} // namespace
