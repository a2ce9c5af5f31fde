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

const std::string missing_line =
    "No 6LoWPAN control file /sys/kernel/debug/bluetooth/6lowpan_control: load the "
    "bluetooth_6lowpan module and mount debugfs on /sys/kernel/debug\n";
const std::string disabled_line =
    "6LoWPAN is disabled (/sys/kernel/debug/bluetooth/6lowpan_enable is 0): paired nodes cannot "
    "be linked; write 1 to it when Bluetooth starts\n";

struct change_case {
    lowpan_state before, now;
    std::string out, err;
};

// What keeps nodes from being linked is said when it changes, in one line, and not again.
TEST(report_lowpan_change, one_line_per_change_none_without)
{
    const change_case cases[] = {
        {lowpan_state::ready, lowpan_state::ready, "", ""},
        {lowpan_state::no_control_file, lowpan_state::no_control_file, "", ""},
        {lowpan_state::disabled, lowpan_state::disabled, "", ""},
        {lowpan_state::ready, lowpan_state::no_control_file, "", missing_line},
        {lowpan_state::disabled, lowpan_state::no_control_file, "", missing_line},
        {lowpan_state::ready, lowpan_state::disabled, "", disabled_line},
        {lowpan_state::no_control_file, lowpan_state::disabled, "", disabled_line},
        {lowpan_state::no_control_file, lowpan_state::ready, "6LoWPAN is ready\n", ""},
        {lowpan_state::disabled, lowpan_state::ready, "6LoWPAN is ready\n", ""},
    };
    for (const change_case &c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        report_lowpan_change(c.before, c.now);
        std::fflush(nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out)
            << int(c.before) << " -> " << int(c.now);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err)
            << int(c.before) << " -> " << int(c.now);
    }
}

} // namespace
