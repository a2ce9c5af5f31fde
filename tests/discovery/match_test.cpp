// Advertising report matching over raw event bytes, as one read of the HCI socket returns them.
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

const bytes node_address = {0x01, 0x00, 0x01, 0x01, 0xAA, 0x00}; // 00:AA:01:01:00:01

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One advertising report: event type, address type, address, data length, data, RSSI.
bytes report(const bytes &data, const bytes &address = node_address)
{
    return cat({{0x00, 0x00}, address, {static_cast<uint8_t>(data.size())}, data, {0x7F}});
}

// An HCI LE Meta event as read from the socket: indicator, code, length, subevent, reports.
bytes meta_event(uint8_t subevent, uint8_t count, const bytes &reports)
{
    bytes params = cat({{subevent, count}, reports});
    return cat({{0x04, 0x3E, static_cast<uint8_t>(params.size())}, params});
}

bytes advertising(const bytes &data)
{
    return meta_event(0x02, 1, report(data));
}

const bytes flags = {0x02, 0x01, 0x06};
const bytes ipsp_list = {0x03, 0x03, 0x20, 0x18};
bytes manufacturer(uint16_t company, const std::string &name, const bytes &extra = {})
{
    bytes out = {static_cast<uint8_t>(3 + name.size() + extra.size()), 0xFF,
                 static_cast<uint8_t>(company & 0xFF), static_cast<uint8_t>(company >> 8)};
    for (char ch : name)
        out.push_back(static_cast<uint8_t>(ch));
    for (uint8_t b : extra)
        out.push_back(b);
    return out;
}

struct match_case {
    const char *what;
    int mode;
    std::string ssid;
    bytes event;
    match_verdict expected;
};

constexpr uint16_t company = 0x1234; // byte order shows
const std::string net = "testnet";

std::vector<match_case> cases()
{
    const bytes good = cat({flags, ipsp_list, manufacturer(company, net)});
    return {
        {"mode 0: flags and a complete UUID list", 0, "", advertising(cat({flags, ipsp_list})),
         match_verdict::accepted},
        {"mode 0: incomplete UUID list counts too", 0, "", advertising({0x03, 0x02, 0x20, 0x18}),
         match_verdict::accepted},
        {"mode 0: no UUID list", 0, "", advertising(cat({flags, manufacturer(company, net)})),
         match_verdict::refused},
        {"mode 0: another UUID only", 0, "", advertising({0x03, 0x03, 0x0F, 0x18}),
         match_verdict::refused},
        {"mode 0: UUID bytes in the wrong order", 0, "", advertising({0x03, 0x03, 0x18, 0x20}),
         match_verdict::refused},
        {"mode 0: UUID inside a 128-bit list does not count", 0, "",
         advertising({0x03, 0x07, 0x20, 0x18}), match_verdict::refused},
        {"mode 0: 0x1820 as the second entry", 0, "",
         advertising({0x05, 0x03, 0x0F, 0x18, 0x20, 0x18}), match_verdict::accepted},
        {"mode 0: empty UUID list", 0, "", advertising({0x01, 0x03}), match_verdict::refused},
        {"mode 0: odd trailing byte is not an entry", 0, "",
         advertising({0x04, 0x03, 0x0F, 0x18, 0x20, 0x18}), match_verdict::refused},
        {"mode 0: zero-length structures are stepped over", 0, "",
         advertising(cat({{0x00, 0x00}, ipsp_list})), match_verdict::accepted},
        {"mode 2: UUID and network name", 2, net, advertising(good), match_verdict::accepted},
        {"mode 1: UUID and network name", 1, net, advertising(good), match_verdict::accepted},
        {"mode 2: name before UUID in the data", 2, net,
         advertising(cat({manufacturer(company, net), ipsp_list})), match_verdict::accepted},
        {"mode 2: no manufacturer data", 2, net, advertising(cat({flags, ipsp_list})),
         match_verdict::refused},
        {"mode 1: no manufacturer data", 1, net, advertising(cat({flags, ipsp_list})),
         match_verdict::refused},
        {"mode 2: name and one byte more", 2, net,
         advertising(cat({ipsp_list, manufacturer(company, net, {0x00})})), match_verdict::refused},
        {"mode 2: name one byte short", 2, net,
         advertising(cat({ipsp_list, manufacturer(company, "testne")})), match_verdict::refused},
        {"mode 2: another company id", 2, net,
         advertising(cat({ipsp_list, manufacturer(0x0059, net)})), match_verdict::refused},
        {"mode 2: company id with its bytes swapped", 2, net,
         advertising(cat({ipsp_list, manufacturer(0x3412, net)})), match_verdict::refused},
        {"mode 2: name in another letter case", 2, net,
         advertising(cat({ipsp_list, manufacturer(company, "TestNet")})), match_verdict::refused},
        {"mode 2: empty name matches the company id alone (L = 3)", 2, "",
         advertising(cat({ipsp_list, manufacturer(company, "")})), match_verdict::accepted},
        {"mode 2: empty name refuses data with a name", 2, "",
         advertising(cat({ipsp_list, manufacturer(company, net)})), match_verdict::refused},
        {"mode 2: a later matching structure still counts", 2, net,
         advertising(cat({ipsp_list, manufacturer(0x0059, net), manufacturer(company, net)})),
         match_verdict::accepted},
        {"mode 2: UUID in the advertisement only", 2, net, advertising(cat({flags, ipsp_list})),
         match_verdict::refused},
        {"mode 2: name in the scan response only", 2, net,
         meta_event(0x02, 1,
                    cat({{0x04, 0x00}, node_address, {11}, manufacturer(company, net), {0x7F}})),
         match_verdict::refused},
        {"two reports: only the first counts (second acceptable)", 0, "",
         meta_event(0x02, 2, cat({report(flags), report(ipsp_list)})), match_verdict::refused},
        {"two reports: first acceptable", 0, "",
         meta_event(0x02, 2, cat({report(ipsp_list), report(flags)})), match_verdict::accepted},
        {"UUID list running past the advertising data", 0, "",
         advertising({0x02, 0x01, 0x06, 0x05, 0x03, 0x20, 0x18}), match_verdict::refused},
        {"overlong structure ends the walk", 0, "",
         advertising(cat({{0x1E, 0x09, 'n'}, ipsp_list})), match_verdict::refused},
        {"overlong manufacturer data does not match", 2, net,
         advertising(cat({ipsp_list, {0x0A, 0xFF, 0x34, 0x12, 't', 'e', 's', 't'}})),
         match_verdict::refused},
        {"LE connection complete ends the scan", 0, "", meta_event(0x01, 0, bytes(18, 0x00)),
         match_verdict::not_advertising},
        {"LE read remote features complete ends the scan", 2, net,
         meta_event(0x04, 0, bytes(11, 0x00)), match_verdict::not_advertising},
        {"event too short to hold a subevent",
         0,
         "",
         {0x04, 0x3E, 0x00},
         match_verdict::not_advertising},
        {"report header cut short",
         0,
         "",
         {0x04, 0x3E, 0x05, 0x02, 0x01, 0x00, 0x00, 0x01},
         match_verdict::refused},
    };
}

class match_table : public testing::TestWithParam<match_case>
{
};

TEST_P(match_table, verdict)
{
    const match_case &c = GetParam();
    match_params params;
    params.auth_mode = c.mode;
    params.company_id = company;
    params.ssid = {reinterpret_cast<const uint8_t *>(c.ssid.data()), c.ssid.size()};
    const match_result result = match_report(c.event, params);
    EXPECT_EQ(result.verdict, c.expected) << c.what;
    if (c.expected == match_verdict::accepted) {
        EXPECT_STREQ(result.address.c_str(), "00:AA:01:01:00:01") << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(reports, match_table, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<match_case> &param) {
                             std::string name = param.param.what;
                             for (char &ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

TEST(match, advertised_length_beyond_received_bytes_stays_inside)
{
    // The data length says 31 but only the UUID list arrived: the list alone decides, and
    // nothing past the received bytes is read (ASan would see a read past the vector).
    bytes event = advertising(ipsp_list);
    event.pop_back(); // no RSSI
    event[13] = 31;
    match_params params;
    EXPECT_EQ(match_report(event, params).verdict, match_verdict::accepted);
    event.resize(event.size() - 1); // now the list itself is cut
    EXPECT_EQ(match_report(event, params).verdict, match_verdict::refused);
}

// The advertiser's kind of address travels with its text; a kind that no request can name
// refuses the report.
TEST(match, keeps_the_advertisers_address_type)
{
    struct row {
        uint8_t code;
        match_verdict verdict;
        address_type type;
    };
    const row rows[] = {
        {0x00, match_verdict::accepted, address_type::le_public},
        {0x01, match_verdict::accepted, address_type::le_random},
        {0x02, match_verdict::accepted, address_type::le_public},
        {0x03, match_verdict::accepted, address_type::le_random},
        {0x04, match_verdict::refused, address_type::le_public},
        {0xFF, match_verdict::refused, address_type::le_public},
    };
    const bytes random_address = {0x55, 0x44, 0x33, 0x22, 0x11, 0xC0};
    for (const row &r : rows) {
        SCOPED_TRACE(r.code);
        bytes one = report(cat({flags, ipsp_list}), random_address);
        one[1] = r.code;
        match_params params;
        const match_result result = match_report(meta_event(0x02, 1, one), params);
        EXPECT_EQ(result.verdict, r.verdict);
        EXPECT_EQ(result.type, r.type);
        if (r.verdict == match_verdict::accepted) {
            EXPECT_STREQ(result.address.c_str(), "C0:11:22:33:44:55");
        }
    }
}

TEST(match, bytes_captured_from_a_virtual_controller)
{
    // A raw HCI scan of a node advertising through mgmt: the kernel puts the flags in front.
    const bytes data = {0x02, 0x01, 0x04, 0x03, 0x03, 0x20, 0x18, 0x0A, 0xFF,
                        0xFF, 0xFF, 't',  'e',  's',  't',  'n',  'e',  't'};
    match_params params;
    params.auth_mode = 2;
    params.company_id = node_company_id;
    params.ssid = {reinterpret_cast<const uint8_t *>(net.data()), net.size()};
    const match_result result = match_report(advertising(data), params);
    EXPECT_EQ(result.verdict, match_verdict::accepted);
    EXPECT_STREQ(result.address.c_str(), "00:AA:01:01:00:01");
}

struct refresh_log {
    int calls = 0;
    bool fail = false;
    std::string fresh_name;
};

bool refresh(match_params &params, void *user_data)
{
    auto *log = static_cast<refresh_log *>(user_data);
    ++log->calls;
    if (log->fail)
        return false;
    params.ssid = {reinterpret_cast<const uint8_t *>(log->fresh_name.data()),
                   log->fresh_name.size()};
    return true;
}

TEST(match, mode1_reads_credentials_again_for_every_manufacturer_structure)
{
    refresh_log log{0, false, "newnet"};
    match_params params;
    params.auth_mode = 1;
    params.company_id = company;
    params.ssid = {reinterpret_cast<const uint8_t *>(net.data()), net.size()};
    params.refresh = refresh;
    params.user_data = &log;

    // The name read afresh is the one compared, not the one held before.
    const bytes two = cat({ipsp_list, manufacturer(0x0059, "x"), manufacturer(company, "newnet")});
    EXPECT_EQ(match_report(advertising(two), params).verdict, match_verdict::accepted);
    EXPECT_EQ(log.calls, 2);
    EXPECT_EQ(
        match_report(advertising(cat({ipsp_list, manufacturer(company, net)})), params).verdict,
        match_verdict::refused);
    EXPECT_EQ(log.calls, 3);

    // No manufacturer data, no query.
    EXPECT_EQ(match_report(advertising(ipsp_list), params).verdict, match_verdict::refused);
    EXPECT_EQ(log.calls, 3);

    // A failed query abandons the event at once, even a report that would have passed.
    log = {0, true, "newnet"};
    EXPECT_EQ(match_report(advertising(cat({ipsp_list, manufacturer(company, "newnet"),
                                            manufacturer(company, "newnet")})),
                           params)
                  .verdict,
              match_verdict::dropped);
    EXPECT_EQ(log.calls, 1);
}

TEST(match, other_modes_never_read_credentials)
{
    for (int mode : {0, 2}) {
        refresh_log log{0, true, ""};
        match_params params;
        params.auth_mode = mode;
        params.company_id = company;
        params.ssid = {reinterpret_cast<const uint8_t *>(net.data()), net.size()};
        params.refresh = refresh;
        params.user_data = &log;
        EXPECT_EQ(
            match_report(advertising(cat({ipsp_list, manufacturer(company, net)})), params).verdict,
            match_verdict::accepted);
        EXPECT_EQ(log.calls, 0) << "mode " << mode;
    }
}

} // namespace
