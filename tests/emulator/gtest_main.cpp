// SPDX-License-Identifier: GPL-2.0-or-later
// GoogleTest's main, plus the emulator in front of the re-executed binary of a threadsafe death
// test: that child runs this same target binary, which only the emulator can start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_emulator.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if constexpr (test_emulator::active) {
        std::vector<std::string> child;
        for (const char *const *word = test_emulator::words; *word != nullptr; ++word)
            child.emplace_back(*word);
        const std::vector<std::string> own = testing::internal::GetArgvs();
        child.insert(child.end(), own.begin(), own.end());
        testing::internal::SetInjectableArgvs(child);
    }
    return RUN_ALL_TESTS();
}
