// SPDX-License-Identifier: GPL-2.0-or-later
// Network name and passkey: what is stored, what is refused, and how uci is asked.
#include "auth/credentials.h"
#include "settings/settings.h"

#include "harness.h"

#include <cstring>
#include <string>

namespace
{

// Checks how a network name and a six-digit passkey end up in the shared settings, whether passed
// in directly or read through uci. The parameterised tests store a known pair first, run one table
// row, then compare the result, the captured stderr text and the settings left behind. That
// earlier pair is what shows whether a refusal kept or replaced a value. The uci rows also compare
// which options were asked for, and in what order.
std::string stored_name()
{
    return std::string(node_ssid, static_cast<std::size_t>(node_ssid_len));
}

struct credential_case {
    const char *name;
    const char *ssid;
    const char *key;
    int result;
    std::string stored_ssid;
    std::string stored_key; // the key held afterwards; the earlier one survives a refusal
};

// googletest finds this overload through the type's namespace and prints the row's name in failure
// messages instead of its raw bytes.
void PrintTo(const credential_case &c, std::ostream *os)
{
    *os << c.name;
}

// The name is cut to 16 characters, so the 20 letters a to t end at p. Only the first six key
// characters count: "123456ab" is stored as "123456". The name is stored before the key is
// checked, so the refused "12345" still leaves "other" as the name beside the old key 999999.
const credential_case credential_cases[] = {
    {"long_name_cut", "abcdefghijklmnopqrst", "123456", 0, "abcdefghijklmnop", "123456"},
    {"empty_name", "", "654321", 0, "", "654321"},
    {"eight_characters", "net", "123456ab", 0, "net", "123456"},
    {"five_digits_keep_new_name", "other", "12345", -1, "other", "999999"},
    {"letter_in_key", "net", "12a456", -1, "net", "999999"},
};

class credentials : public ::testing::TestWithParam<credential_case>
{
};

TEST_P(credentials, stored_or_refused)
{
    const credential_case &c = GetParam();
    ASSERT_EQ(set_node_credentials("before", "999999"), 0);
    ::testing::internal::CaptureStderr();
    int result = set_node_credentials(c.ssid, c.key);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(stored_name(), c.stored_ssid);
    // stored_name() goes by the length alone, so the terminator needs its own check; for the cut
    // name it stands at index 16.
    EXPECT_EQ(node_ssid[node_ssid_len], '\0');
    EXPECT_STREQ(node_passkey, c.stored_key.c_str());
    if (c.result == -1) {
        // The refusal names its cause; no errno text follows it.
        EXPECT_EQ(err, "Key has to have 6 numeric character\n");
    } else {
        EXPECT_EQ(err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(node, credentials, ::testing::ValuesIn(credential_cases),
                         harness::case_name());

TEST(credentials_absent, refused_and_nothing_changed)
{
    ASSERT_EQ(set_node_credentials("before", "999999"), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(set_node_credentials(nullptr, "123456"), -1);
    EXPECT_EQ(set_node_credentials("net", nullptr), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "SSID and Key cannot be empty\nSSID and Key cannot be empty\n");
    // Unlike a malformed key, an absent argument leaves the name untouched too.
    EXPECT_EQ(stored_name(), "before");
    EXPECT_STREQ(node_passkey, "999999");
}

struct wifi_case {
    const char *name;
    int instance;
    // Answers by full option name, each ending in a newline that must not reach the stored name;
    // an option left out has no answer.
    std::map<std::string, std::string> uci;
    int result;
    std::string err;
    std::string queries;
    std::string stored_ssid;
};

void PrintTo(const wifi_case &c, std::ostream *os)
{
    *os << c.name;
}

const wifi_case wifi_cases[] = {
    {"read",
     0,
     {{"wireless.@wifi-iface[0].ssid", "OpenWrt\n"}, {"wireless.@wifi-iface[0].key", "40719299\n"}},
     0,
     "",
     "wireless.@wifi-iface[0].ssid\nwireless.@wifi-iface[0].key\n",
     "OpenWrt"},
    {"negative_instance",
     -2,
     {{"wireless.@wifi-iface[-2].ssid", "Lab\n"}, {"wireless.@wifi-iface[-2].key", "111111\n"}},
     0,
     "",
     "wireless.@wifi-iface[-2].ssid\nwireless.@wifi-iface[-2].key\n",
     "Lab"},
    {"empty_name_line",
     0,
     {{"wireless.@wifi-iface[0].ssid", "\n"}, {"wireless.@wifi-iface[0].key", "407192\n"}},
     0,
     "",
     "wireless.@wifi-iface[0].ssid\nwireless.@wifi-iface[0].key\n",
     ""},
    {"no_section_skips_key_query",
     3,
     {},
     -1,
     "Cannot found UCI SSID\n",
     "wireless.@wifi-iface[3].ssid\n",
     "before"},
    {"no_key",
     0,
     {{"wireless.@wifi-iface[0].ssid", "OpenWrt\n"}},
     -1,
     "Cannot found UCI KEY\n",
     "wireless.@wifi-iface[0].ssid\nwireless.@wifi-iface[0].key\n",
     "before"},
};

// The sandbox base already supplies the fixture, so only the parameter interface is added.
class wifi_credentials : public harness::sandboxed, public ::testing::WithParamInterface<wifi_case>
{
};

TEST_P(wifi_credentials, read_through_uci)
{
    const wifi_case &c = GetParam();
    ASSERT_EQ(set_node_credentials("before", "999999"), 0);
    harness::set_uci(c.uci);
    wifi_instance = c.instance;
    ::testing::internal::CaptureStderr();
    int result = read_wifi_credentials();
    std::string err = ::testing::internal::GetCapturedStderr();
    // Reset before the checks, because this global outlives the test.
    wifi_instance = 0;
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(harness::uci_queries(), c.queries);
    EXPECT_EQ(stored_name(), c.stored_ssid);
}

INSTANTIATE_TEST_SUITE_P(node, wifi_credentials, ::testing::ValuesIn(wifi_cases),
                         harness::case_name());

} // namespace
