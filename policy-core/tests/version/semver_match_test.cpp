/*
 * Runs the requirement parser, the version parser and the matcher together over one table, so a
 * wrong verdict can come from any of the three. The rows sit at the edges of the operators: the
 * last version inside a range and the first one outside it, comparators with missing parts, comma
 * lists whose sides must both hold, and pre-releases.
 */
#include "version/semver_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::policy::semver {
namespace {

TEST(SemverMatch, Table) {
  struct Case {
    std::string requirement;
    std::string version;
    bool matches;
  };
  // A missing part makes a comparator speak of the whole range it names: `>1` rejects 1.9.0 but
  // accepts 2.0.0, and `<=1.2` still takes 1.2.9. Numeric pre-release parts compare as numbers, so
  // alpha.10 lies above alpha.2.
  const std::vector<Case> cases = {
      {"*", "0.0.1", true},
      {"*", "1.0.0-alpha", false},  // a pre-release needs a comparator that names it
      {"^1.2", "1.9.0", true},
      {"^1.2", "1.1.9", false},
      {"^1.2", "2.0.0", false},
      {"1.2.3", "1.2.3", true},  // a bare version is a caret
      {"1.2.3", "1.3.0", true},
      {"^0.2", "0.2.9", true},
      {"^0.2", "0.3.0", false},
      {"^0.0.3", "0.0.3", true},
      {"^0.0.3", "0.0.4", false},
      {"^0", "0.9.0", true},
      {"~1.2.3", "1.2.9", true},
      {"~1.2.3", "1.3.0", false},
      {"~1", "1.9.0", true},
      {"=1.2", "1.2.7", true},
      {"=1.2", "1.3.0", false},
      {">1", "1.9.0", false},
      {">1", "2.0.0", true},
      {">=1.2.0, <1.5.0", "1.4.9", true},
      {">=1.2.0, <1.5.0", "1.5.0", false},
      {"<=1.2", "1.2.9", true},
      {"<1.2", "1.2.0", false},
      {"1.*", "1.7.3", true},
      {"1.*", "2.0.0", false},
      {"1.2.*", "1.2.5", true},
      {">=1.0.0-beta", "1.0.0", true},
      {">=1.0.0-beta", "1.0.0-rc.1", true},
      {">=1.0.0-beta", "1.1.0-rc.1", false},  // another major.minor.patch
      {"^1.2.3-alpha.2", "1.2.3-alpha.10", true},
      {"^1.2.3-alpha.2", "1.2.3-alpha.1", false},
      {"=1.0.0-rc.1", "1.0.0", false},
  };
  for (const Case& c : cases) {
    auto req = parse_version_req(c.requirement);
    // Ends the test at the first text that does not parse, because the dereferences below need a
    // value; a wrong verdict only fails its own row.
    ASSERT_TRUE(req) << c.requirement << ": " << req.error();
    auto version = parse_version(c.version);
    ASSERT_TRUE(version) << c.version;
    EXPECT_EQ(matches(*req, *version), c.matches) << c.requirement << " vs " << c.version;
  }
}

}  // namespace
}  // namespace tarn::policy::semver
