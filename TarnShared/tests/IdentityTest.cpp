/*
 * Checks the build's version and identifiers, the random session ids, the texts and equality of
 * verification results, and how the library finds its installation directory. The expected
 * version, build number and directory come in as macros, so the tests need those definitions to
 * compile.
 */
#include "TarnShared/Identity.h"

#include <gtest/gtest.h>

#include <set>

namespace tarn {
namespace {

TEST(Identity, VersionAndBuildComeFromTheBuild) {
  EXPECT_EQ(tarnVersion(), TARN_PROJECT_VERSION);
  EXPECT_EQ(tarnBuildNumber(), TARN_TEST_BUILD_NUMBER);
  EXPECT_STREQ(tarnTeamIdentifier, "K4WDR8PQ2Z");
  EXPECT_STREQ(tarnAppGroupIdentifier, "group.xyz.quorlin.tarn");
}

TEST(Identity, SessionIdsAreDigitsAndCapitals) {
  EXPECT_EQ(generateBase36SessionId(0), "");
  for (std::size_t length : {std::size_t{1}, std::size_t{6}, std::size_t{64}}) {
    const std::string id = generateBase36SessionId(length);
    ASSERT_EQ(id.size(), length);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) << id;
  }
  // Every character of the alphabet turns up, and two draws differ.
  std::set<char> seen;
  // With 36 equally likely characters, the chance that a given one is missing from 5000 draws is
  // (35/36)^5000, far below 1e-60, so the check does not fail by bad luck.
  for (char c : generateBase36SessionId(5000)) seen.insert(c);
  EXPECT_EQ(seen.size(), 36u);
  EXPECT_NE(generateBase36SessionId(16), generateBase36SessionId(16));
}

TEST(XPCVerificationResult, TextsAndEquality) {
  using K = XPCVerificationResult::Kind;
  const std::pair<XPCVerificationResult, const char*> cases[] = {
      {XPCVerificationResult::of(K::failedToGetSecCode, -3), "failedToGetSecCode(-3)"},
      {XPCVerificationResult::of(K::failedToCreateRequirement, 2), "failedToCreateRequirement(2)"},
      {XPCVerificationResult::of(K::validationFailed, -67061), "validationFailed(-67061)"},
      {XPCVerificationResult::of(K::success), "success"},
      {XPCVerificationResult::of(K::unsigned_), "unsigned"},
      {XPCVerificationResult::of(K::teamMismatch), "teamMismatch"},
  };
  for (const auto& [result, text] : cases) EXPECT_EQ(result.text(), text);
  EXPECT_EQ(XPCVerificationResult::of(K::validationFailed, 1),
            XPCVerificationResult::of(K::validationFailed, 1));
  EXPECT_NE(XPCVerificationResult::of(K::validationFailed, 1),
            XPCVerificationResult::of(K::validationFailed, 2));
  // The number counts for kinds that carry one, as the two checks above show, but makes no
  // difference for success.
  EXPECT_EQ(XPCVerificationResult::of(K::success, 5), XPCVerificationResult::of(K::success));
}

TEST(Installation, OfThisLibraryIsTheDirectoryAboveIt) {
  auto installation = Installation::ofThisLibrary();
  ASSERT_TRUE(installation);
  // Both sides are made canonical so that symbolic links or dot segments in either path do not
  // matter.
  EXPECT_EQ(std::filesystem::canonical(installation->root),
            std::filesystem::canonical(TARN_BINARY_DIR));
  EXPECT_EQ(installation->ownerUid, ::geteuid());
}

}  // namespace
}  // namespace tarn
