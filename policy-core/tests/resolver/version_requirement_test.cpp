/*
 * Checks how requirement text such as `^1.2` becomes a range of versions, and how ranges and
 * resolver errors are printed. The tests for version_req_to_range look at its outcome from two
 * sides: the printed text of the range, and whether given versions lie inside it. Refused texts
 * are compared by error kind and by full wording. The later tests combine ranges through set
 * operations and format error causes that are built by hand. The tests share no state, so each can
 * run alone.
 */
#include "resolver/version_requirement.h"

#include <gtest/gtest.h>

namespace tarn::policy {
namespace {

// The parse result is dereferenced without a check, so the text has to be a valid version. Callers
// pass all three numbers, with a pre-release tag where needed, as in `2.0.0-alpha`.
PolicyVersion v(const char* text) { return *PolicyVersion::parse(text); }

TEST(VersionReqToRange, RangeTexts) {
  struct Case {
    const char* requirement;
    const char* range;
  };
  // A partial version names a whole block of versions, and the bound lands at an edge of that
  // block: `<=1.2` takes in 1.2.9 and becomes `<1.3.0`, while `>1.2` starts behind the block at
  // `>=1.3.0`. A caret keeps the leftmost non-zero number fixed, so `^0.2.5` ends below 0.3.0 and
  // `^0.0.3` admits one version. Two comparators are intersected; a pair with nothing in common,
  // such as `>=2.0.0, <1.0.0`, gives the empty range and not an error.
  const Case cases[] = {
      {"*", "*"},
      {"  ^1.2.3 \t", ">=1.2.3, <2.0.0"},
      {"^0.0.3", "=0.0.3"},
      {"^0.2", ">=0.2.0, <0.3.0"},
      {"^0.2.5", ">=0.2.5, <0.3.0"},
      {"^0", ">=0.0.0, <1.0.0"},
      {"~1.2.3", ">=1.2.3, <1.3.0"},
      {"~1.2", ">=1.2.0, <1.3.0"},
      {"~1", ">=1.0.0, <2.0.0"},
      {"=1.2", ">=1.2.0, <1.3.0"},
      {"=1.2.3", "=1.2.3"},
      {"1.*", ">=1.0.0, <2.0.0"},
      {"1.x", ">=1.0.0, <2.0.0"},
      {">1", ">=2.0.0"},
      {">1.2", ">=1.3.0"},
      {">1.2.3", ">1.2.3"},
      {">=1.2", ">=1.2.0"},
      {"1", ">=1.0.0, <2.0.0"},
      {"<1", "<1.0.0"},
      {"<1.2", "<1.2.0"},
      {"<=1.2", "<1.3.0"},
      {"<=1", "<2.0.0"},
      {"<=1.2.3", "<=1.2.3"},
      {">=1.2.0, <1.5.0", ">=1.2.0, <1.5.0"},
      {">=2.0.0, <1.0.0", "∅"},
      {"^1.2.3-beta.1", ">=1.2.3-beta.1, <2.0.0"},
      // A minor of 65535 carries into the major.
      {"^0.65535", ">=0.65535.0, <1.0.0"},
      {"^0.65535.7", ">=0.65535.7, <1.0.0"},
      {"~1.65535.0", ">=1.65535.0, <2.0.0"},
      {"~1.65535", ">=1.65535.0, <2.0.0"},
      {"=1.65535", ">=1.65535.0, <2.0.0"},
      {"<=1.65535", "<2.0.0"},
      {">1.65535", ">=2.0.0"},
      // Only a bump of major 65535 has no 16-bit result: no upper limit, or nothing above it.
      {"^65535.0.0", ">=65535.0.0"},
      {"~65535.65535.0", ">=65535.65535.0"},
      {"<=65535.65535", "*"},
      {"<=65535", "*"},
      {">65535", "∅"},
      {">65535.65535", "∅"},
  };
  for (const auto& c : cases) {
    auto range = version_req_to_range(c.requirement);
    // A refused text ends the test here, because the next check needs a range to print. The error
    // text goes into the failure output.
    ASSERT_TRUE(range) << c.requirement << ": " << range.error().to_string();
    EXPECT_EQ(format_range(*range), c.range) << c.requirement;
  }
}

TEST(VersionReqToRange, PartialVersionsStandForEveryVersionTheyName) {
  EXPECT_FALSE(version_req_to_range(">1")->contains(v("1.9.9")));
  EXPECT_TRUE(version_req_to_range(">1")->contains(v("2.0.0")));
  EXPECT_TRUE(version_req_to_range("<1")->contains(v("0.9.0")));
  EXPECT_FALSE(version_req_to_range("<1")->contains(v("1.0.0")));
  EXPECT_TRUE(version_req_to_range("<=1.2")->contains(v("1.2.9")));
  EXPECT_FALSE(version_req_to_range("<=1.2")->contains(v("1.3.0")));
  auto beta = *version_req_to_range("^1.2.3-beta.1");
  // Pre-releases follow plain version order, even when the requirement names a different release:
  // 1.5.0-rc.1 lies between 1.2.3-beta.1 and 2.0.0. 2.0.0-alpha is inside too, since it sorts
  // before 2.0.0, and 1.2.3-alpha is outside because alpha sorts before beta.
  EXPECT_TRUE(beta.contains(v("1.5.0-rc.1")));
  EXPECT_TRUE(beta.contains(v("2.0.0-alpha")));
  EXPECT_FALSE(beta.contains(v("1.2.3-alpha")));
  EXPECT_TRUE(version_req_to_range("^65535.0.0")->contains(v("65535.65535.65535")));
  // A minor of 65535 carries: the bound is the next major, not "no bound" or "nothing".
  EXPECT_TRUE(version_req_to_range("^0.65535")->contains(v("0.65535.9")));
  EXPECT_FALSE(version_req_to_range("^0.65535")->contains(v("1.0.0")));
  EXPECT_FALSE(version_req_to_range("<=1.65535")->contains(v("2.0.0")));
  EXPECT_TRUE(version_req_to_range("<=1.65535")->contains(v("1.65535.65535")));
  EXPECT_TRUE(version_req_to_range(">1.65535")->contains(v("2.0.0")));
  EXPECT_FALSE(version_req_to_range(">1.65535")->contains(v("1.65535.65535")));
}

TEST(VersionReqToRange, Refusals) {
  struct Case {
    const char* requirement;
    ResolverError::Kind kind;
    const char* text;
  };
  using K = ResolverError::Kind;
  // The messages quote the requirement after trimming, so ` 1.2.x ` comes back as `1.2.x`. A bare
  // version is handled as a caret, which is why `70000` is reported as `^70000`. It is well formed
  // but above 65535, hence InvalidVersion and not InvalidVersionRequirement.
  const Case cases[] = {
      {"1.2.*", K::InvalidVersionRequirement, "invalid version requirement: 1.2.*"},
      {" 1.2.x ", K::InvalidVersionRequirement, "invalid version requirement: 1.2.x"},
      {"^70000", K::InvalidVersion, "invalid version: ^70000"},
      {"70000", K::InvalidVersion, "invalid version: ^70000"},
      {">=1.0.0, <2.0.0, >=1.2.0", K::InvalidVersionRequirement,
       "invalid version requirement: >=1.0.0, <2.0.0, >=1.2.0: at most two comparators are "
       "supported"},
      {"", K::InvalidVersionRequirement,
       "invalid version requirement: : unexpected end of input while parsing major version number"},
      {"^x", K::InvalidVersionRequirement,
       "invalid version requirement: ^x: unexpected character 'x' while parsing major version "
       "number"},
      {"*, >1", K::InvalidVersionRequirement,
       "invalid version requirement: *, >1: wildcard req (*) must be the only comparator in the "
       "version req"},
      {"1.2 3", K::InvalidVersionRequirement,
       "invalid version requirement: 1.2 3: expected comma after minor version number, found '3'"},
  };
  for (const auto& c : cases) {
    auto range = version_req_to_range(c.requirement);
    ASSERT_FALSE(range) << c.requirement;
    EXPECT_EQ(range.error().kind, c.kind) << c.requirement;
    EXPECT_EQ(range.error().to_string(), c.text) << c.requirement;
  }
  // Any two comparators are accepted.
  EXPECT_TRUE(version_req_to_range(">=1.0.0, <2.0.0"));
  EXPECT_TRUE(version_req_to_range("^1, ~1.2"));
}

TEST(VersionRange, SetOperationsAndDisplay) {
  auto a = *version_req_to_range(">=1.0.0, <2.0.0");
  auto b = *version_req_to_range(">=3.0.0, <4.0.0");
  auto both = a.union_with(b);
  EXPECT_EQ(both.to_string(), ">=1.0.0, <2.0.0 | >=3.0.0, <4.0.0");
  // Complementing turns each end around: the included 1.0.0 becomes `<1.0.0` and the excluded
  // 2.0.0 becomes `>=2.0.0`. The gap between the two parts thus appears as a segment of its own.
  EXPECT_EQ(both.complement().to_string(), "<1.0.0 | >=2.0.0, <3.0.0 | >=4.0.0");
  EXPECT_EQ(both.complement().complement(), both);
  // The ranges touch at 2.0.0, which the first excludes and the second includes. No version is
  // missing between them, so they must merge into one segment.
  EXPECT_EQ(a.union_with(*version_req_to_range(">=2.0.0, <3.0.0")).to_string(), ">=1.0.0, <3.0.0");
  EXPECT_EQ(VersionRange::full().complement().to_string(), "∅");
  EXPECT_EQ(VersionRange::empty().complement().to_string(), "*");
  EXPECT_TRUE(a.intersection(b).is_empty());

  auto single = VersionRange::singleton(v("1.2.3"));
  // The three formatters differ for a single version: to_string prints it bare, format_range puts
  // `=` before it and format_version prints it bare. For a wider range format_version gives the
  // range text.
  EXPECT_EQ(single.to_string(), "1.2.3");
  EXPECT_EQ(format_range(single), "=1.2.3");
  EXPECT_EQ(format_version(single), "1.2.3");
  EXPECT_EQ(singleton_version(single), v("1.2.3"));
  EXPECT_FALSE(singleton_version(a));
  EXPECT_EQ(format_version(a), ">=1.0.0, <2.0.0");

  using Bound = VersionRange::Bound;
  EXPECT_EQ(
      VersionRange::between(Bound::excluded(v("1.0.0")), Bound::included(v("2.0.0"))).to_string(),
      ">1.0.0, <=2.0.0");
  EXPECT_EQ(VersionRange::between(Bound::unbounded(), Bound::included(v("2.0.0"))).to_string(),
            "<=2.0.0");
  EXPECT_EQ(VersionRange::between(Bound::excluded(v("1.0.0")), Bound::unbounded()).to_string(),
            ">1.0.0");
  // Excluding and including the same version leaves nothing, and the result has to count as empty.
  EXPECT_TRUE(
      VersionRange::between(Bound::excluded(v("1.0.0")), Bound::included(v("1.0.0"))).is_empty());
}

TEST(ResolverError, Texts) {
  EXPECT_EQ(ResolverError::policy_not_found("a/b").to_string(), "policy not found: a/b");
  EXPECT_EQ(ResolverError::registry_error("down").to_string(), "registry error: down");
  // Without causes the heading still ends in a line break; with causes the last line has none.
  EXPECT_EQ(ResolverError::resolution_failed({}).to_string(), "dependency resolution failed:\n");
  // The causes are filled by position, and each kind reads different fields. NoMatchingVersion
  // takes its package from the first string, where DependsOn holds the package that has the
  // requirement.
  ResolutionCause depends{ResolutionCause::Kind::DependsOn, "a", "1.0.0", "b", ">=2.0.0", "", ""};
  ResolutionCause none{ResolutionCause::Kind::NoMatchingVersion, "b", "", "", ">=2.0.0", "", ""};
  ResolutionCause missing{
      ResolutionCause::Kind::MissingDependency, "your policy", "0.0.0", "c", "*", "", ""};
  ResolutionCause other{ResolutionCause::Kind::Other, "", "", "", "", "ctx", "broken"};
  // With an empty context the `: ` separator must vanish as well.
  ResolutionCause bare{ResolutionCause::Kind::Other, "", "", "", "", "", "broken"};
  ResolutionCause overlap{ResolutionCause::Kind::NoOverlap, "", "", "", "", "", ""};
  EXPECT_EQ(
      ResolverError::resolution_failed({depends, none, missing, other, bare, overlap}).to_string(),
      "dependency resolution failed:\n"
      "  a 1.0.0 requires b >=2.0.0\n"
      "  no version of b matches >=2.0.0\n"
      "  your policy 0.0.0 requires c *, which does not exist\n"
      "  ctx: broken\n"
      "  broken\n"
      "  requirements do not overlap");
}

}  // namespace
}  // namespace tarn::policy
