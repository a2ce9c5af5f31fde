// SPDX-License-Identifier: GPL-2.0-or-later
// Advertisement matching over advertising data, and the Device Found events that carry them.
#include "discovery/match.h"

#include <bluetooth/bluetooth.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

// Least significant byte first, as the event carries it, so the text form reads these bytes from
// last to first. device_found uses it as the advertiser unless a test passes another address.
const bytes node_address = {0x01, 0x00, 0x01, 0x01, 0xAA, 0x00}; // 00:AA:01:01:00:01

// Each part is a vector of its own, so a call can mix named structures with raw bytes in braces:
// {0x00, 0x00} becomes two zero bytes. Nothing is added between the parts; lengths have to be
// right in the parts themselves.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A Device Found event's parameters: address, address type, RSSI, flags, data length, data.
bytes device_found(const bytes &data, uint8_t type = 0x01, const bytes &address = node_address)
{
    // The header takes 6 + 1 + 1 + 4 + 2 = 14 bytes, and the data length stands in its last two,
    // low byte first: 304 bytes of data give 0x30, 0x01. The length written here fits the data; a
    // test that wants a false one changes the bytes afterwards.
    return cat({address,
                {type, 0x7F, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(data.size()),
                 static_cast<uint8_t>(data.size() >> 8)},
                data});
}

// A structure's first byte counts what follows it, the type included but not itself: 2 here for
// the type 0x01 and one value byte.
const bytes flags = {0x02, 0x01, 0x06};
// UUID 0x1820 goes low byte first, as 0x20, 0x18. Type 0x03 is the complete list of 16-bit UUIDs,
// 0x02 the incomplete one.
const bytes ipsp_list = {0x03, 0x03, 0x20, 0x18};
// Builds one manufacturer data structure (type 0xFF). The `extra` bytes follow the name and are
// counted in the length, which gives a well-formed structure whose name is too long.
bytes manufacturer(uint16_t company, const std::string &name, const bytes &extra = {})
{
    // The 3 stands for the type byte and the two bytes of the company id, so "testnet" gives 3 + 7
    // = 10. The length is a single byte: name and extra together must stay within 252 bytes or it
    // wraps.
    bytes out = {static_cast<uint8_t>(3 + name.size() + extra.size()), 0xFF,
                 static_cast<uint8_t>(company & 0xFF), static_cast<uint8_t>(company >> 8)};
    for (char ch : name)
        out.push_back(static_cast<uint8_t>(ch));
    for (uint8_t b : extra)
        out.push_back(b);
    return out;
}

struct match_case {
    // Serves as failure message and, with its punctuation replaced, as the test's name, so it has
    // to stay unique after that replacement.
    const char *what;
    // Mode 0 asks for the UUID alone. Modes 1 and 2 also ask for the company id and the exact
    // network name, and the rows expect the same verdicts of both.
    int mode;
    std::string ssid;
    bytes data;
    match_verdict expected;
};

// The two bytes must differ, or the row with the swapped id 0x3412 would describe the same data as
// a match.
constexpr uint16_t company = 0x1234; // byte order shows
const std::string net = "testnet";

std::vector<match_case> cases()
{
    const bytes good = cat({flags, ipsp_list, manufacturer(company, net)});
    // Rows about bounds turn on the length byte. In the odd trailing byte row, length 4 covers the
    // type and 0F 18 20, so 0x20 has no partner and the last 0x18 is read as the next length. In
    // the overlong row, 0x1E announces 30 bytes where only six follow, so the walk stops before it
    // reaches the UUID list behind it.
    return {
        {"mode 0: flags and a complete UUID list", 0, "", cat({flags, ipsp_list}),
         match_verdict::accepted},
        {"mode 0: incomplete UUID list counts too", 0, "", bytes{0x03, 0x02, 0x20, 0x18},
         match_verdict::accepted},
        {"mode 0: no UUID list", 0, "", cat({flags, manufacturer(company, net)}),
         match_verdict::refused},
        {"mode 0: another UUID only", 0, "", bytes{0x03, 0x03, 0x0F, 0x18}, match_verdict::refused},
        {"mode 0: UUID bytes in the wrong order", 0, "", bytes{0x03, 0x03, 0x18, 0x20},
         match_verdict::refused},
        {"mode 0: UUID inside a 128-bit list does not count", 0, "", bytes{0x03, 0x07, 0x20, 0x18},
         match_verdict::refused},
        {"mode 0: 0x1820 as the second entry", 0, "", bytes{0x05, 0x03, 0x0F, 0x18, 0x20, 0x18},
         match_verdict::accepted},
        {"mode 0: empty UUID list", 0, "", bytes{0x01, 0x03}, match_verdict::refused},
        {"mode 0: odd trailing byte is not an entry", 0, "",
         bytes{0x04, 0x03, 0x0F, 0x18, 0x20, 0x18}, match_verdict::refused},
        {"mode 0: zero-length structures are stepped over", 0, "", cat({{0x00, 0x00}, ipsp_list}),
         match_verdict::accepted},
        {"mode 2: UUID and network name", 2, net, good, match_verdict::accepted},
        {"mode 1: UUID and network name", 1, net, good, match_verdict::accepted},
        {"mode 2: name before UUID in the data", 2, net,
         cat({manufacturer(company, net), ipsp_list}), match_verdict::accepted},
        {"mode 2: no manufacturer data", 2, net, cat({flags, ipsp_list}), match_verdict::refused},
        {"mode 1: no manufacturer data", 1, net, cat({flags, ipsp_list}), match_verdict::refused},
        {"mode 2: name and one byte more", 2, net,
         cat({ipsp_list, manufacturer(company, net, {0x00})}), match_verdict::refused},
        {"mode 2: name one byte short", 2, net, cat({ipsp_list, manufacturer(company, "testne")}),
         match_verdict::refused},
        {"mode 2: another company id", 2, net, cat({ipsp_list, manufacturer(0x0059, net)}),
         match_verdict::refused},
        {"mode 2: company id with its bytes swapped", 2, net,
         cat({ipsp_list, manufacturer(0x3412, net)}), match_verdict::refused},
        {"mode 2: name in another letter case", 2, net,
         cat({ipsp_list, manufacturer(company, "TestNet")}), match_verdict::refused},
        {"mode 2: empty name matches the company id alone (L = 3)", 2, "",
         cat({ipsp_list, manufacturer(company, "")}), match_verdict::accepted},
        {"mode 2: empty name refuses data with a name", 2, "",
         cat({ipsp_list, manufacturer(company, net)}), match_verdict::refused},
        {"mode 2: a later matching structure still counts", 2, net,
         cat({ipsp_list, manufacturer(0x0059, net), manufacturer(company, net)}),
         match_verdict::accepted},
        {"mode 2: UUID in the advertisement only", 2, net, cat({flags, ipsp_list}),
         match_verdict::refused},
        // The kernel hands advertisement and scan response over as one block of data.
        {"mode 2: UUID and name, one of them from the scan response", 2, net,
         cat({flags, ipsp_list, manufacturer(company, net)}), match_verdict::accepted},
        {"UUID list running past the advertising data", 0, "",
         bytes{0x02, 0x01, 0x06, 0x05, 0x03, 0x20, 0x18}, match_verdict::refused},
        {"overlong structure ends the walk", 0, "", cat({{0x1E, 0x09, 'n'}, ipsp_list}),
         match_verdict::refused},
        {"overlong manufacturer data does not match", 2, net,
         cat({ipsp_list, {0x0A, 0xFF, 0x34, 0x12, 't', 'e', 's', 't'}}), match_verdict::refused},
    };
}

class match_table : public testing::TestWithParam<match_case>
{
};

// Runs once per row of cases(), each as a test of its own, so one failing row does not hide the
// others.
TEST_P(match_table, verdict)
{
    const match_case &c = GetParam();
    match_params params;
    params.auth_mode = c.mode;
    params.company_id = company;
    // Pointer and length, without the terminating NUL: "testnet" gives 7 bytes, and a mode 2 row
    // with an empty name gives length 0, which still has to match the company id.
    params.ssid = {reinterpret_cast<const uint8_t *>(c.ssid.data()), c.ssid.size()};
    EXPECT_EQ(match_advertising(c.data, params), c.expected) << c.what;
}

// GoogleTest takes only letters, digits and underscores in these names, so "mode 0: no UUID list"
// becomes "mode_0__no_UUID_list".
INSTANTIATE_TEST_SUITE_P(advertisements, match_table, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<match_case> &param) {
                             std::string name = param.param.what;
                             for (char &ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// The event's header names the advertiser and bounds its data: an announced length beyond the
// bytes received is cut to them (ASan would see a read past the vector), a short header names
// nothing.
TEST(device_found, data_stay_inside_the_bytes_received)
{
    bytes event = device_found(ipsp_list);
    // Offset 12 is the low byte of the length (6 + 1 + 1 + 4 bytes stand before it); the high byte
    // stays 0.
    event[12] = 31; // announces 31 bytes; only the UUID list arrived
    std::optional<found_device> device = parse_device_found(event);
    ASSERT_TRUE(device);
    EXPECT_EQ(bytes(device->data.begin(), device->data.end()), ipsp_list);
    match_params params;
    EXPECT_EQ(match_advertising(device->data, params), match_verdict::accepted);
    // Three data bytes are left, 03 03 20: the structure announces 3 bytes and only 2 follow. The
    // header is whole, so parsing still succeeds and the refusal comes from the match.
    event.pop_back(); // now the list itself is cut
    device = parse_device_found(event);
    ASSERT_TRUE(device);
    EXPECT_EQ(match_advertising(device->data, params), match_verdict::refused);

    // A length whose high byte is set, and more data than the first structure.
    const bytes long_data = cat({bytes(300, 0x00), ipsp_list});
    // 304 bytes of data, 0x0130: reading the low byte alone would give 48 and lose the UUID list
    // at offset 300. The 300 zeros are empty structures that the walk has to step over one by one.
    const bytes long_event = device_found(long_data);
    device = parse_device_found(long_event);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->data.size(), long_data.size());
    EXPECT_EQ(match_advertising(device->data, params), match_verdict::accepted);

    // Every size from 0 to 13 falls short of the 14-byte header.
    for (std::size_t size = 0; size < 14; ++size) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(parse_device_found(std::span(device_found(ipsp_list).data(), size)));
    }
    // A complete header with no data is still a valid event, so the limit is exactly 14 bytes.
    EXPECT_TRUE(parse_device_found(device_found({})));
}

// The advertiser's kind of address travels with its text; a BR/EDR device (or a kind no request
// can name) names no node.
TEST(device_found, keeps_the_advertisers_address_type)
{
    struct row {
        uint8_t code;
        bool named;
        // Compared only when `named` is true; in the other rows it merely fills the field.
        address_type type;
    };
    const row rows[] = {
        {0x00, false, address_type::le_public}, {0x01, true, address_type::le_public},
        {0x02, true, address_type::le_random},  {0x03, false, address_type::le_public},
        {0xFF, false, address_type::le_public},
    };
    const bytes random_address = {0x55, 0x44, 0x33, 0x22, 0x11, 0xC0};
    for (const row &r : rows) {
        SCOPED_TRACE(r.code);
        const bytes event = device_found(cat({flags, ipsp_list}), r.code, random_address);
        const std::optional<found_device> device = parse_device_found(event);
        // Has to end the test on a mismatch, because the checks below dereference the device.
        ASSERT_EQ(device.has_value(), r.named);
        if (!r.named)
            continue;
        EXPECT_EQ(device->node.type, r.type);
        EXPECT_STREQ(device->node.address.c_str(), "C0:11:22:33:44:55");
    }
}

TEST(device_found, bytes_captured_from_the_kernel)
{
    // Device Found for the bed's node through a kernel discovery (btmon, 6.12 with a Bluetooth 5
    // controller): the kernel put the flags in front of what the node set through mgmt.
    const bytes event = {0x01, 0x00, 0x01, 0x01, 0xAA, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x00,
                         0x00, 0x12, 0x00, 0x02, 0x01, 0x04, 0x03, 0x03, 0x20, 0x18, 0x0A,
                         0xFF, 0xFF, 0xFF, 't',  'e',  's',  't',  'n',  'e',  't'};
    const std::optional<found_device> device = parse_device_found(event);
    ASSERT_TRUE(device);
    EXPECT_STREQ(device->node.address.c_str(), "00:AA:01:01:00:01");
    EXPECT_EQ(device->node.type, address_type::le_public);
    match_params params;
    params.auth_mode = 2;
    params.company_id = node_company_id;
    params.ssid = {reinterpret_cast<const uint8_t *>(net.data()), net.size()};
    EXPECT_EQ(match_advertising(device->data, params), match_verdict::accepted);
}

// What an owner is told about a refused node: the first thing that is missing.
struct refusal_case {
    const char *what;
    int mode;
    bytes data;
    // `none` means accepted. A missing UUID is named before anything about the name, and our
    // company with a wrong name outranks another company's data seen earlier.
    match_refusal expected;
};

TEST(match, names_why_it_refuses)
{
    // All rows are matched against `company` and `net`. In the last one, length 2 leaves room for
    // the type and a single id byte, so 0x34 alone does not count as our company.
    const refusal_case refusals[] = {
        {"accepted", 2, cat({ipsp_list, manufacturer(company, net)}), match_refusal::none},
        {"mode 0 accepts without a name", 0, ipsp_list, match_refusal::none},
        {"no IP Support Service, name or not", 2, manufacturer(company, net),
         match_refusal::no_ipsp},
        {"no manufacturer data", 2, cat({flags, ipsp_list}), match_refusal::no_network_name},
        {"another company only", 1, cat({ipsp_list, manufacturer(0x0059, net)}),
         match_refusal::other_company},
        {"our company with another name", 2, cat({ipsp_list, manufacturer(company, "othernet")}),
         match_refusal::other_network},
        {"another company, then ours with another name", 2,
         cat({ipsp_list, manufacturer(0x0059, net), manufacturer(company, "x")}),
         match_refusal::other_network},
        {"our company's name with a byte too many", 2,
         cat({ipsp_list, manufacturer(company, net, {0x00})}), match_refusal::other_network},
        {"a company identifier cut short", 2, cat({ipsp_list, bytes{0x02, 0xFF, 0x34}}),
         match_refusal::other_company},
    };
    for (const refusal_case &c : refusals) {
        match_params params;
        params.auth_mode = c.mode;
        params.company_id = company;
        params.ssid = {reinterpret_cast<const uint8_t *>(net.data()), net.size()};
        // Starts as something other than `none`, so the accepted rows also show that a match
        // overwrites it.
        match_refusal why = match_refusal::no_ipsp;
        const match_verdict verdict = match_advertising(c.data, params, &why);
        EXPECT_EQ(why, c.expected) << c.what;
        // Verdict and reason must agree: accepted exactly when there is nothing to name.
        EXPECT_EQ(verdict == match_verdict::accepted, c.expected == match_refusal::none) << c.what;
    }
}

} // namespace
