/*
 * Feeds audit log text to an AuditFollower and compares the lines it returns. The sample records
 * cover two sessions, several decisions and missing fields, and each expected list keeps the log's
 * order. The other tests cut records at awkward places or mix in undecodable lines, since the
 * follower carries an unfinished line over from one feed() to the next.
 */
#include "AuditFollower.h"

#include <gtest/gtest.h>

namespace tarn::cli {
namespace {

const std::string kAllowA = R"({"session_id":"ABC123","decision":"allow","path":"/a"})";
const std::string kDenyA = R"({"session_id":"ABC123","decision":"deny","path":"/b"})";
const std::string kDenyB = R"({"session_id":"OTHER","decision":"deny"})";
// Passes when no session is asked for, but matches no named one.
const std::string kNoSession = R"({"decision":"deny","event":"x"})";
const std::string kNoDecision = R"({"session_id":"ABC123","event":"session_start"})";
const std::string kUnknownA = R"({"session_id":"ABC123","decision":"unknown","path":"/c"})";
// Has no decision at all; its event type alone makes it a refusal.
const std::string kSystemDenyB = R"({"session_id":"OTHER","event_type":"system_deny"})";

TEST(AuditFollowerTest, FiltersBySessionAndDecision) {
  struct Case {
    std::optional<std::string> session;
    bool denials;
    std::vector<std::string> expected;
  };
  // The last case shows that session ids are compared with regard to case.
  const Case cases[] = {
      {std::nullopt,
       false,
       {kAllowA, kDenyA, kDenyB, kNoSession, kNoDecision, kUnknownA, kSystemDenyB}},
      {"ABC123", false, {kAllowA, kDenyA, kNoDecision, kUnknownA}},
      // Refusals: denied, undecided (refused in a sandbox session) and never-allowed operations.
      {std::nullopt, true, {kDenyA, kDenyB, kNoSession, kUnknownA, kSystemDenyB}},
      {"ABC123", true, {kDenyA, kUnknownA}},
      {"abc123", false, {}},
  };
  const std::string log = kAllowA + "\n" + kDenyA + "\n" + kDenyB + "\n" + kNoSession + "\n" +
                          kNoDecision + "\n" + kUnknownA + "\n" + kSystemDenyB + "\n";
  for (const auto& c : cases) {
    // A new follower for each case, so that no state carries over.
    AuditFollower follower(c.session, c.denials);
    EXPECT_EQ(follower.feed(log), c.expected) << c.session.value_or("-") << c.denials;
  }
}

TEST(AuditFollowerTest, KeepsARecordWrittenInPiecesUntilItsLineBreak) {
  AuditFollower follower(std::nullopt, false);
  EXPECT_TRUE(follower.feed(kDenyA.substr(0, 10)).empty());
  EXPECT_TRUE(follower.feed(kDenyA.substr(10)).empty());
  // The line break completes kDenyA, while the five bytes after it stay pending for the next feed.
  EXPECT_EQ(follower.feed("\n" + kAllowA.substr(0, 5)), std::vector<std::string>{kDenyA});
  // A multi-byte character cut between two reads survives as well.
  const std::string accented = R"({"session_id":"S","path":"/caf)"
                               "\xC3\xA9"
                               R"("})";
  // One past the lead byte: \xC3 ends this read and \xA9 starts the next.
  const auto cut = accented.find('\xC3') + 1;
  EXPECT_EQ(follower.feed(kAllowA.substr(5) + "\n" + accented.substr(0, cut)),
            std::vector<std::string>{kAllowA});
  EXPECT_EQ(follower.feed(accented.substr(cut) + "\n"), std::vector<std::string>{accented});
}

TEST(AuditFollowerTest, SkipsWhatDoesNotDecode) {
  AuditFollower follower(std::nullopt, false);
  // In turn: no JSON, an array, an empty line, a number as session id, a boolean as decision and
  // bytes that are not UTF-8. The good record at the end shows that none of them stops the
  // follower.
  const std::string lines =
      "not json\n[1,2]\n\n{\"session_id\":5}\n{\"decision\":true}\n\xFF\xFE\n" + kDenyB + "\n";
  EXPECT_EQ(follower.feed(lines), std::vector<std::string>{kDenyB});
}

}  // namespace
}  // namespace tarn::cli
