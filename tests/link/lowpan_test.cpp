// The 6LoWPAN control file: the listing as lscon prints it, and the request blocks written.
#include "link/lowpan.h"

#include "harness.h"

#include <sys/mount.h>

#include <cstdio>
#include <string>

namespace
{

struct listing_case {
    const char *name;
    std::string listing;
    std::string out;
};

void PrintTo(const listing_case &c, std::ostream *os)
{
    *os << c.name;
}

std::string peers(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        char line[48];
        std::snprintf(line, sizeof line, "00:aa:01:01:00:%02x (type 1)\n", i);
        text += line;
    }
    return text;
}

std::string addresses(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        char line[48];
        std::snprintf(line, sizeof line, "00:aa:01:01:00:%02x\n", i);
        text += line;
    }
    return text;
}

// Each peer line is 27 bytes; only the first 216 bytes of the listing are looked at.
const listing_case listing_cases[] = {
    {"empty", "", ""},
    {"addresses_among_other_words", "00:aa:01:01:00:01 (type 1)\n00:AA:01:01:00:02 (type 2)\n",
     "00:aa:01:01:00:01\n00:AA:01:01:00:02\n"},
    {"blank_separated", "x 00:aa:01:01:00:01  00:aa:01:01:00:02\n",
     "00:aa:01:01:00:01\n00:aa:01:01:00:02\n"},
    {"longer_than_read", peers(12), addresses(8)},
    // The eighth address ends exactly at byte 216 and still counts.
    {"address_ends_at_limit", "123456789\n" + peers(12), addresses(8)},
    // One byte later the eighth address is cut and is not printed.
    {"address_cut_at_limit", "1234567890\n" + peers(12), addresses(7)},
};

class lscon : public harness::sandboxed, public ::testing::WithParamInterface<listing_case>
{
};

TEST_P(lscon, prints_linked_addresses)
{
    const listing_case &c = GetParam();
    harness::write_file(harness::control_file, c.listing);
    harness::result r = harness::run({"lscon"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(link, lscon, ::testing::ValuesIn(listing_cases), harness::case_name());

class control_file : public harness::sandboxed
{
};

TEST_F(control_file, lscon_without_it_fails)
{
    std::remove(harness::control_file);
    harness::result r = harness::run({"lscon"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Can not open 6lowpan controller: No such file or directory\n");
    EXPECT_EQ(r.status, 1);
}

struct request_case {
    const char *name;
    bool connect;
    std::string text;
};

void PrintTo(const request_case &c, std::ostream *os)
{
    *os << c.name;
}

// The kernel numbers address types per command: 1 is LE public for connect, 0 for disconnect.
const request_case request_cases[] = {
    {"connect", true, "connect 00:11:22:33:44:55 1"},
    {"disconnect", false, "disconnect 00:11:22:33:44:55 0"},
};

class request : public harness::sandboxed, public ::testing::WithParamInterface<request_case>
{
};

TEST_P(request, is_one_block_of_64_bytes)
{
    const request_case &c = GetParam();
    EXPECT_EQ(lowpan_control("00:11:22:33:44:55", c.connect), 1);
    std::string block = c.text;
    block.resize(64, '\0');
    EXPECT_EQ(harness::read_file(harness::control_file), block);
}

INSTANTIATE_TEST_SUITE_P(link, request, ::testing::ValuesIn(request_cases), harness::case_name());

TEST_F(control_file, request_without_it_fails)
{
    std::remove(harness::control_file);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lowpan_control("00:11:22:33:44:55", true), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Can not open 6lowpan controller\n: No such file or directory\n");
}

// A write the kernel refuses is a failed request, reported by the caller alone.
TEST_F(control_file, refused_write_fails)
{
    ASSERT_EQ(mount("/dev/full", harness::control_file, nullptr, MS_BIND, nullptr), 0);
    ::testing::internal::CaptureStderr();
    int result = lowpan_control("00:11:22:33:44:55", false);
    std::string err = ::testing::internal::GetCapturedStderr();
    umount2(harness::control_file, MNT_DETACH);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, "");
}

} // namespace
