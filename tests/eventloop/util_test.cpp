// SPDX-License-Identifier: GPL-2.0-or-later
#include "eventloop/util.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace
{

// Checks the debug and hex dump formatters by collecting the lines they hand to a callback. The
// user pointer carries a vector of strings, and each line is copied into it, so results can be
// compared after the call. The tests fix the cut length, the column layout and the behaviour with
// a null callback or no data.
void collect(const char *str, void *user_data)
{
    static_cast<std::vector<std::string> *>(user_data)->push_back(str);
}

std::vector<std::string> dump(char dir, const std::vector<unsigned char> &bytes)
{
    std::vector<std::string> lines;
    util_hexdump(dir, bytes.data(), bytes.size(), collect, &lines);
    return lines;
}

std::string spaces(size_t n)
{
    return std::string(n, ' ');
}

TEST(UtilDebug, FormatsAndCutsAt77Characters)
{
    std::vector<std::string> lines;
    util_debug(collect, &lines, "opcode 0x%04x status %d", 0x0005, -3);
    util_debug(collect, &lines, "%s", std::string(100, 'x').c_str());
    // A null format produces no line, hence two lines from three calls.
    util_debug(collect, &lines, nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "opcode 0x0005 status -3");
    EXPECT_EQ(lines[1], std::string(77, 'x'));
}

TEST(UtilDebug, NullCallbackTouchesNoArgument)
{
    // Pointers that would fault if they were ever read: nothing may be formatted or dumped.
    const auto *bad_text = reinterpret_cast<const char *>(alignof(max_align_t));
    const auto *bad_bytes = reinterpret_cast<const unsigned char *>(alignof(max_align_t));
    util_debug(nullptr, nullptr, "%s", bad_text);
    util_hexdump('<', bad_bytes, 3, nullptr, nullptr);
    std::vector<std::string> lines;
    // With a real callback, the zero length alone must keep the pointer from being read.
    util_hexdump('<', bad_bytes, 0, collect, &lines);
    EXPECT_TRUE(lines.empty());
}

TEST(UtilHexdump, LineLayout)
{
    struct Case {
        size_t length;
        std::vector<std::string> lines;
    };
    std::vector<unsigned char> bytes(17);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(0x41 + i); // 'A' onwards
    const std::string full = "> 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP";
    // Each line is 1 + 16 * 3 + 2 + 16 = 67 characters. The 17th byte starts a second line, which
    // has a space in place of the direction mark and is padded to full width.
    const Case cases[] = {
        {0, {}},
        {16, {full}},
        {17, {full, "  51" + spaces(15 * 3) + "  Q" + spaces(15)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        const auto lines =
            dump('>', std::vector<unsigned char>(bytes.begin(), bytes.begin() + c.length));
        EXPECT_EQ(lines, c.lines);
        for (const auto &line : lines)
            EXPECT_EQ(line.size(), 67u);
    }
}

TEST(UtilHexdump, ThreeBytesExample)
{
    const auto lines = dump('<', {0x01, 0x00, 0x41});
    ASSERT_EQ(lines.size(), 1u);
    // The 13 absent bytes take three spaces each in the hex part and one each in the text part.
    EXPECT_EQ(lines[0], "< 01 00 41" + spaces(13 * 3) + "  ..A" + spaces(13));
}

TEST(UtilHexdump, PrintableRangeIsSpaceToTilde)
{
    // The bytes sit on both sides of each limit: 0x20 and 0x7e appear as themselves, 0x1f and 0x7f
    // as dots.
    const auto lines = dump('>', {0x00, 0x1f, 0x20, 0x21, 0x7e, 0x7f, 0x80, 0xff, 0x0a});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "> 00 1f 20 21 7e 7f 80 ff 0a" + spaces(7 * 3) + "  .. !~...." + spaces(7));
}

} // namespace
