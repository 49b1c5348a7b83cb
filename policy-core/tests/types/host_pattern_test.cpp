/*
 * Checks how HostPattern::from_str sorts a text into CIDR block, address or host name, and which
 * message it gives when it refuses one. A parameterized test walks a table of inputs, comparing
 * kind and printed form on success and the exact error text on failure. A second test covers
 * equality and hashing, which work on the parsed value, so two spellings of one address are the
 * same pattern.
 */
#include "types/host_pattern.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace tarn::policy {
namespace {

// One row of the table. A null error means the input must parse; otherwise the display is ignored
// as well as the kind.
struct HostCase {
  const char* input;
  HostPattern::Kind kind;  // ignored when `error` is set
  const char* display;
  const char* error;
};

class HostPatternParse : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostPatternParse, ParsesAsSpecified) {
  const HostCase& c = GetParam();
  auto parsed = HostPattern::from_str(c.input);
  // A refused input has no value to look at, so these rows end here.
  if (c.error) {
    ASSERT_FALSE(parsed) << c.input;
    EXPECT_EQ(parsed.error(), c.error);
    return;
  }
  // The streamed parsed.error() is evaluated only when the assertion fails, so it is not read from
  // a successful result.
  ASSERT_TRUE(parsed) << c.input << ": " << parsed.error();
  EXPECT_EQ(parsed->kind(), c.kind);
  EXPECT_EQ(parsed->to_string(), c.display);
}

using K = HostPattern::Kind;
// The CIDR rows fix the order of checks. The text is split at the first slash ("8/9" is reported
// as one prefix), and the prefix is read before the address, so "host/abc" complains about 'abc'
// and "host/24" about 'host'. 33 is read as a number and then exceeds the IPv4 limit of 32, while
// 256 is already refused as a number. Dotted digits that are not a valid address, such as "1.2.3",
// fall back to host names.
INSTANTIATE_TEST_SUITE_P(
    Table, HostPatternParse,
    ::testing::Values(
        HostCase{"10.0.0.0/8", K::Cidr, "10.0.0.0/8", nullptr},
        HostCase{"10.1.2.3/8", K::Cidr, "10.1.2.3/8", nullptr},  // host bits kept
        HostCase{"10.0.0.0/+8", K::Cidr, "10.0.0.0/8", nullptr},
        HostCase{"10.0.0.0/33", K::Cidr, "", "IPv4 CIDR prefix length 33 exceeds maximum of 32"},
        HostCase{"::/129", K::Cidr, "", "IPv6 CIDR prefix length 129 exceeds maximum of 128"},
        HostCase{"10.0.0.0/256", K::Cidr, "", "invalid CIDR prefix length '256'"},
        HostCase{"10.0.0.0/-1", K::Cidr, "", "invalid CIDR prefix length '-1'"},
        HostCase{"10.0.0.0/", K::Cidr, "", "invalid CIDR prefix length ''"},
        HostCase{"10.0.0.0/ 8", K::Cidr, "", "invalid CIDR prefix length ' 8'"},
        HostCase{"10.0.0.0/8/9", K::Cidr, "", "invalid CIDR prefix length '8/9'"},
        HostCase{"host/24", K::Cidr, "", "'host' is not a valid IP address"},
        HostCase{"host/abc", K::Cidr, "", "invalid CIDR prefix length 'abc'"},
        HostCase{"[::1]/64", K::Cidr, "", "'[::1]' is not a valid IP address"},
        HostCase{"2001:DB8::/32", K::Cidr, "2001:db8::/32", nullptr},
        HostCase{"https://example.com", K::Ip, "", "expected hostname, not URL"},
        HostCase{"example.com:443", K::Ip, "", "invalid hostname characters"},
        HostCase{"", K::Ip, "", "host pattern cannot be empty"},
        HostCase{"exa mple.com", K::Ip, "", "invalid hostname characters"},
        HostCase{"example.com\n", K::Ip, "", "invalid hostname characters"},
        HostCase{"::1", K::Ip, "::1", nullptr},
        HostCase{"2001:DB8:0:0:0:0:0:1", K::Ip, "2001:db8::1", nullptr},
        HostCase{"fe80::1%eth0", K::Ip, "", "invalid hostname characters"},
        HostCase{"1.2.3", K::Hostname, "1.2.3", nullptr},
        HostCase{"192.168.001.1", K::Hostname, "192.168.001.1", nullptr},
        HostCase{"*", K::Hostname, "*", nullptr},
        HostCase{"**.example.com", K::Hostname, "**.example.com", nullptr},
        HostCase{"a..b", K::Hostname, "a..b", nullptr},
        HostCase{"Example.COM", K::Hostname, "Example.COM", nullptr},
        HostCase{"bücher.de", K::Hostname, "bücher.de", nullptr},
        HostCase{"under_score-host", K::Hostname, "under_score-host", nullptr}));

TEST(HostPattern, EqualityIsExactAndHashAgrees) {
  auto mixed = *HostPattern::from_str("Example.com");
  auto lower = *HostPattern::from_str("example.com");
  EXPECT_NE(mixed, lower);
  EXPECT_EQ(*HostPattern::from_str("2001:DB8::1"), *HostPattern::from_str("2001:db8:0::1"));
  EXPECT_NE(*HostPattern::from_str("10.0.0.0/8"), *HostPattern::from_str("10.0.0.0/9"));
  // A single address and a /32 block covering just that address are different patterns.
  EXPECT_NE(*HostPattern::from_str("10.0.0.1"), *HostPattern::from_str("10.0.0.1/32"));

  std::unordered_set<HostPattern> set;
  set.insert(*HostPattern::from_str("2001:DB8::1"));
  set.insert(*HostPattern::from_str("2001:db8:0::1"));
  set.insert(mixed);
  set.insert(lower);
  // Four inserts leave three elements: the two spellings of 2001:db8::1 collapse into one, while
  // the host names differ in case and both stay.
  EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace tarn::policy
