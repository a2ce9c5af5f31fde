// SPDX-License-Identifier: GPL-2.0-or-later
// The 6LoWPAN control file: the listing as lscon prints it and as the daemon and rmwl look nodes
// up in it, and the request blocks written.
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

// Each peer line is 27 bytes: 100 of them are far more than one read of any small buffer, and
// lines cross every read boundary.
const listing_case listing_cases[] = {
    {"empty", "", ""},
    {"addresses_among_other_words", "00:aa:01:01:00:01 (type 1)\n00:AA:01:01:00:02 (type 2)\n",
     "00:aa:01:01:00:01\n00:AA:01:01:00:02\n"},
    {"blank_separated", "x 00:aa:01:01:00:01  00:aa:01:01:00:02\n",
     "00:aa:01:01:00:01\n00:aa:01:01:00:02\n"},
    {"many_nodes", peers(100), addresses(100)},
    {"last_line_without_newline", "00:aa:01:01:00:01 (type 1)\n00:aa:01:01:00:02 (type 2)",
     "00:aa:01:01:00:01\n00:aa:01:01:00:02\n"},
    // No line of the kernel's is that long; its pieces must not pass for addresses.
    {"overlong_line_passed_over",
     std::string(120, 'x') + " 00:aa:01:01:00:03 " + std::string(40, 'y') + "\n" + peers(2),
     addresses(2)},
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
    address_type type;
    std::string text;
};

void PrintTo(const request_case &c, std::ostream *os)
{
    *os << c.name;
}

// The kernel numbers address types per command: for connect 1 is LE public and 2 LE random,
// for disconnect 0 and 1.
const request_case request_cases[] = {
    {"connect_public", true, address_type::le_public, "connect 00:11:22:33:44:55 1"},
    {"connect_random", true, address_type::le_random, "connect 00:11:22:33:44:55 2"},
    {"disconnect_public", false, address_type::le_public, "disconnect 00:11:22:33:44:55 0"},
    {"disconnect_random", false, address_type::le_random, "disconnect 00:11:22:33:44:55 1"},
};

class request : public harness::sandboxed, public ::testing::WithParamInterface<request_case>
{
};

TEST_P(request, is_one_block_of_64_bytes)
{
    const request_case &c = GetParam();
    EXPECT_EQ(lowpan_control("00:11:22:33:44:55", c.type, c.connect), 1);
    std::string block = c.text;
    block.resize(64, '\0');
    EXPECT_EQ(harness::read_file(harness::control_file), block);
}

INSTANTIATE_TEST_SUITE_P(link, request, ::testing::ValuesIn(request_cases), harness::case_name());

// rmwl names no kind of address: the disconnect takes the one the kernel lists for the node, in
// the disconnect numbering, and falls back to public for a node that is not listed. (The scratch
// control file holds the listing, and the 64-byte request is then written over its start.)
struct disconnect_case {
    const char *name;
    std::string listing;
    std::string text;
};

void PrintTo(const disconnect_case &c, std::ostream *os)
{
    *os << c.name;
}

const std::string listed_others = peers(20);
const disconnect_case disconnect_cases[] = {
    {"random_node", "c0:11:22:33:44:55 (type 2)\n", "disconnect C0:11:22:33:44:55 1"},
    {"public_node", "c0:11:22:33:44:55 (type 1)\n", "disconnect C0:11:22:33:44:55 0"},
    {"random_node_far_down_the_listing", listed_others + "c0:11:22:33:44:55 (type 2)\n",
     "disconnect C0:11:22:33:44:55 1"},
    {"only_another_node_random", "c0:11:22:33:44:66 (type 2)\n", "disconnect C0:11:22:33:44:55 0"},
    {"not_listed", "", "disconnect C0:11:22:33:44:55 0"},
};

class disconnect : public harness::sandboxed, public ::testing::WithParamInterface<disconnect_case>
{
};

TEST_P(disconnect, takes_the_listed_type)
{
    const disconnect_case &c = GetParam();
    harness::write_file(harness::control_file, c.listing);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(disconnect_and_report("C0:11:22:33:44:55"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Device C0:11:22:33:44:55 disconnect ok!\n");
    std::string block = c.text;
    block.resize(64, '\0');
    EXPECT_EQ(harness::read_file(harness::control_file)->substr(0, 64), block);
}

INSTANTIATE_TEST_SUITE_P(link, disconnect, ::testing::ValuesIn(disconnect_cases),
                         harness::case_name());

// The listing's lines, one at a time: "ADDRESS (type N)" with N as the connect request numbers it.
struct peer_case {
    const char *line;
    bool listed;
    address_type type;
};

TEST(listing_line, names_the_peer_and_its_type)
{
    const peer_case cases[] = {
        {"00:aa:01:01:00:01 (type 1)", true, address_type::le_public},
        {"c0:11:22:33:44:55 (type 2)", true, address_type::le_random},
        {"C0:11:22:33:44:55 (type 2)", true, address_type::le_random},
        // Lines that name the node but no type that the kernel uses count as public, as every
        // link was before the kernel listed types.
        {"c0:11:22:33:44:55", true, address_type::le_public},
        {"c0:11:22:33:44:55 (type 0)", true, address_type::le_public},
        {"c0:11:22:33:44:55 (type 3)", true, address_type::le_public},
        {"c0:11:22:33:44:55 (type 22)", true, address_type::le_public},
        {"c0:11:22:33:44:55 type 2", true, address_type::le_public},
        {"", false, address_type::le_public},
        {"(type 2)", false, address_type::le_public},
        {"c0:11:22:33:44:5 (type 2)", false, address_type::le_public},
        {"c0:11:22:33:44:555 (type 2)", false, address_type::le_public},
        {"c0-11-22-33-44-55 (type 2)", false, address_type::le_public},
    };
    for (const peer_case &c : cases) {
        SCOPED_TRACE(c.line);
        node_address peer;
        EXPECT_EQ(lowpan_parse_peer(c.line, peer), c.listed);
        if (!c.listed)
            continue;
        EXPECT_EQ(peer.address.view(), std::string_view(c.line).substr(0, 17));
        EXPECT_EQ(peer.type, c.type);
    }
}

// The daemon's question whether a node is linked, over a listing of many nodes.
TEST_F(control_file, linked_type_finds_any_listed_node_in_either_case)
{
    harness::write_file(harness::control_file, peers(40) + "c0:11:22:33:44:55 (type 2)\n");
    EXPECT_EQ(lowpan_linked_type("00:AA:01:01:00:00"), address_type::le_public);
    EXPECT_EQ(lowpan_linked_type("00:aa:01:01:00:27"), address_type::le_public);
    EXPECT_EQ(lowpan_linked_type("C0:11:22:33:44:55"), address_type::le_random);
    EXPECT_EQ(lowpan_linked_type("00:AA:01:01:00:28"), std::nullopt);
    std::remove(harness::control_file);
    EXPECT_EQ(lowpan_linked_type("C0:11:22:33:44:55"), std::nullopt);
}

TEST_F(control_file, request_without_it_fails)
{
    std::remove(harness::control_file);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lowpan_control("00:11:22:33:44:55", address_type::le_public, true), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Can not open 6lowpan controller\n: No such file or directory\n");
}

// A write the kernel refuses is a failed request, reported by the caller alone.
TEST_F(control_file, refused_write_fails)
{
    ASSERT_EQ(mount("/dev/full", harness::control_file, nullptr, MS_BIND, nullptr), 0);
    ::testing::internal::CaptureStderr();
    int result = lowpan_control("00:11:22:33:44:55", address_type::le_public, false);
    std::string err = ::testing::internal::GetCapturedStderr();
    umount2(harness::control_file, MNT_DETACH);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, "");
}

} // namespace
