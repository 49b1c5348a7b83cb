/*
 * Checks PolicyVersion: parsing and printing, the exact error texts, ordering, and conversion from
 * a semver comparator. Parsing has two layers of refusal, the semver grammar and the narrower
 * limits of this type, and the error table covers both.
 */
#include "version/policy_version.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarn::policy {
namespace {

TEST(PolicyVersion, ParsesAndDisplays) {
  auto v = PolicyVersion::parse("1.2.3");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (PolicyVersion{1, 2, 3, ""}));
  EXPECT_EQ(v->to_string(), "1.2.3");
  auto rc = PolicyVersion::parse("1.2.3-rc.1");
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->pre, "rc.1");
  EXPECT_EQ(rc->to_string(), "1.2.3-rc.1");
  // 65535 is the largest value accepted for each of the three numbers.
  EXPECT_TRUE(PolicyVersion::parse("65535.65535.65535"));
  EXPECT_EQ(rc->debug_string(),
            "PolicyVersion { major: 1, minor: 2, patch: 3, pre: Prerelease(\"rc.1\") }");
}

TEST(PolicyVersion, RefusesWithTheInvalidVersionText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The first three rows are valid semver that this type cannot hold, a number above 65535 or
  // build metadata, and their message repeats the whole input. The others carry the reason from
  // the semver grammar. A number too large even for 64 bits belongs to that second group, so it
  // gets a different message than 65536.
  const Case cases[] = {
      {"65536.0.0", "invalid version: 65536.0.0"},
      {"1.70000.0", "invalid version: 1.70000.0"},
      {"1.0.0+build.7", "invalid version: 1.0.0+build.7"},
      {"", "invalid version: empty string, expected a semver version"},
      {"1.0", "invalid version: unexpected end of input while parsing patch version number"},
      {"v1.0.0", "invalid version: unexpected character 'v' while parsing major version number"},
      {"01.0.0", "invalid version: invalid leading zero in major version number"},
      {"1.0.0-01", "invalid version: invalid leading zero in pre-release identifier"},
      {"1.0.0-", "invalid version: empty identifier segment in pre-release identifier"},
      {"1.0.0-a..b", "invalid version: empty identifier segment in pre-release identifier"},
      {"1.0.0 ", "invalid version: unexpected character ' ' after patch version number"},
      {"1.0.0-a$", "invalid version: unexpected character '$' after pre-release identifier"},
      {"99999999999999999999.0.0",
       "invalid version: value of major version number exceeds u64::MAX"},
  };
  for (const auto& c : cases) {
    auto v = PolicyVersion::parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().kind, ResolverError::Kind::InvalidVersion);
    EXPECT_EQ(v.error().to_string(), c.error) << c.text;
  }
}

TEST(PolicyVersion, OrdersBySemanticVersionPrecedence) {
  // Ascending order. Numeric identifiers compare as numbers (2 before 10) and come before
  // alphabetic ones, a longer identifier list follows its own prefix (alpha before alpha.1), and a
  // release follows its pre-releases.
  const char* ordered[] = {"1.0.0-2",    "1.0.0-10", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-beta",
                           "1.0.0-rc.1", "1.0.0",    "1.0.1",       "1.1.0",         "2.0.0"};
  std::vector<PolicyVersion> versions;
  for (const char* t : ordered) versions.push_back(*PolicyVersion::parse(t));
  // Comparing neighbours in both directions checks that < and > agree; the bound i + 1 keeps the
  // second index inside the vector.
  for (std::size_t i = 0; i + 1 < versions.size(); ++i) {
    EXPECT_LT(versions[i], versions[i + 1]) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(versions[i + 1], versions[i]);
  }
  auto shuffled = versions;
  // Starting from the reversed order makes the sort do real work.
  std::reverse(shuffled.begin(), shuffled.end());
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, versions);
  EXPECT_LT(*PolicyVersion::parse("1.0.0-alpha.beta"), *PolicyVersion::parse("1.0.0-alpha.beta.1"));
}

TEST(PolicyVersion, FromComparatorIgnoresTheOperator) {
  // Returns the conversion result of the first comparator unopened, so the calls below can look at
  // either the value or the error.
  auto convert = [](const char* req) {
    auto parsed = semver::parse_version_req(req);
    EXPECT_TRUE(parsed) << req;
    return PolicyVersion::from_comparator(parsed->comparators.at(0));
  };
  EXPECT_EQ(*convert("^1"), (PolicyVersion{1, 0, 0, ""}));
  // Parts missing from the comparator become 0, so 2.3 turns into 2.3.0.
  EXPECT_EQ(*convert(">=2.3"), (PolicyVersion{2, 3, 0, ""}));
  EXPECT_EQ(*convert("=1.2.3-beta"), (PolicyVersion{1, 2, 3, "beta"}));
  // The 65535 limit applies here too, and the message quotes the comparator with its operator,
  // although the operator plays no part in the value.
  EXPECT_EQ(convert("^70000").error().to_string(), "invalid version: ^70000");
  EXPECT_EQ(convert(">=1.70000").error().to_string(), "invalid version: >=1.70000");
}

}  // namespace
}  // namespace tarn::policy
