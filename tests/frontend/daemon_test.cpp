// The daemon's fatal start: a controller that cannot be opened ends the process with status 1.
// (Everything after the open needs a real controller and runs in the test bed.)
#include "frontend/daemon.h"

#include <gtest/gtest.h>

TEST(run_daemon, unknown_controller_exits_1)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_daemon("hci7", false), testing::ExitedWithCode(1),
                "^Could not open device: [A-Za-z]");
}
