/*
 * Checks IpAddress in three steps: parsing and printing in canonical form, refusing malformed
 * text, and extracting the IPv4 address from an IPv4-mapped IPv6 one.
 */
#include "types/ip_address.h"

#include <gtest/gtest.h>

namespace tarn::policy {
namespace {

TEST(IpAddress, PrintsRfc5952Form) {
  struct Case {
    const char* input;
    const char* canonical;
  };
  const Case cases[] = {
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run is compressed
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"1:0:0:0:0:0:0:0", "1::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::FFFF:c000:0201", "::ffff:192.0.2.1"},
      // IPv4-compatible addresses are plain hexadecimal (inet_ntop would print ::192.0.2.1).
      {"::192.0.2.1", "::c000:201"},
      {"::0.0.0.2", "::2"},
      {"192.0.2.1", "192.0.2.1"},
  };
  for (const auto& c : cases) {
    auto a = IpAddress::parse(c.input);
    // Stops before the dereference below, which needs a parsed address.
    ASSERT_TRUE(a) << c.input;
    EXPECT_EQ(a->to_string(), c.canonical) << c.input;
  }
}

TEST(IpAddress, RefusesWhatIsNotAnAddress) {
  // Among the refused forms are a leading zero in an octet, brackets, a zone suffix and a leading
  // space; the parser does not trim or strip them.
  for (const char* text : {"", "1.2.3", "01.2.3.4", "256.1.1.1", "1.2.3.4.5", "[::1]", "fe80::1%lo",
                           ":::", "1:2:3:4:5:6:7:8:9", " 1.2.3.4", "example.com"}) {
    EXPECT_FALSE(IpAddress::parse(text)) << text;
  }
}

TEST(IpAddress, MapsIpv4MappedAddresses) {
  auto mapped = IpAddress::parse("::ffff:10.1.2.3");
  ASSERT_TRUE(mapped);
  auto v4 = mapped->to_ipv4_mapped();
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, *IpAddress::parse("10.1.2.3"));
  EXPECT_FALSE(IpAddress::parse("::10.1.2.3")->to_ipv4_mapped());
  EXPECT_FALSE(IpAddress::parse("10.1.2.3")->to_ipv4_mapped());
}

}  // namespace
}  // namespace tarn::policy
