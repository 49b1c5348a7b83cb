/*
 * Checks that prompt records survive the trip to JSON text and back, and that malformed text is
 * refused with a specific kind of error. The item helper supplies one fixed record in which only
 * the timestamp and the ended flag vary. Two tests produce bad input by encoding a valid record
 * and editing the parsed JSON, so that a single change accounts for each failure.
 */
#include "TarnShared/PromptRecords.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

SerializablePromptItem item(double timestamp, bool ended) {
  return SerializablePromptItem{
      "0F8FAD5B-D9CB-469F-A165-70867728950E",   "AB12CD",        "/p/.tarn/policy.yml",
      FileDenial{"/etc/hosts", "read", "curl"}, Date{timestamp}, ended};
}

TEST(SerializablePromptItem, WritesItsExactFormAndReadsBack) {
  EXPECT_EQ(
      encodePromptItem(item(700000000.25, false)),
      R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","sessionId":"AB12CD",)"
      R"("policyPath":"/p/.tarn/policy.yml",)"
      R"("denial":{"file":{"_0":{"path":"/etc/hosts","operation":"read","processName":"curl"}}},)"
      R"("timestamp":700000000.25,"sessionEnded":false})");
  // Zero, a negative, repeating fractions and a tiny magnitude: writing a fixed number of decimals
  // would turn 1e-300 into 0 and fail the exact comparison.
  for (double t : {0.0, 1.0, 700000000.123456789, -1.5, 7.1e8 + 1.0 / 3.0, 1e-300}) {
    for (bool ended : {false, true}) {
      auto back = decodePromptItem(encodePromptItem(item(t, ended)));
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(back->timestamp, Date{t});  // exactly, fractions included
      EXPECT_EQ(back->sessionEnded, ended);
      EXPECT_EQ(back->denial, item(t, ended).denial);
      EXPECT_EQ(back->id, item(t, ended).id);
    }
  }
}

TEST(SerializablePromptItem, ListsReadBackInOrder) {
  std::vector<SerializablePromptItem> items{item(1, false), item(2, true)};
  // Gives the second item another denial case, so the list mixes file and network denials and a
  // swapped order would show.
  items[1].denial = NetworkDenial{"h", 1, std::nullopt};
  auto back = decodePromptItems(encodePromptItems(items));
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].denial, items[1].denial);
  EXPECT_EQ(encodePromptItems({}), "[]");
  EXPECT_TRUE(decodePromptItems("[]"));
  EXPECT_FALSE(decodePromptItems("{}"));
}

TEST(SerializablePromptItem, EveryMemberIsRequired) {
  const std::string good = encodePromptItem(item(1, false));
  for (const char* key : {"id", "sessionId", "policyPath", "denial", "timestamp", "sessionEnded"}) {
    // Parsed afresh for each key, so the edits made for one key do not reach the next.
    auto j = nlohmann::json::parse(good);
    j.erase(key);
    auto missing = decodePromptItem(j.dump());
    ASSERT_FALSE(missing) << key;
    EXPECT_EQ(missing.error().kind, DecodingError::Kind::keyNotFound) << key;
    // A null member must be told apart from an absent one: valueNotFound here, keyNotFound above.
    j[key] = nullptr;
    auto null = decodePromptItem(j.dump());
    ASSERT_FALSE(null) << key;
    EXPECT_EQ(null.error().kind, DecodingError::Kind::valueNotFound) << key;
  }
}

TEST(SerializablePromptItem, ADenialWithTwoCasesFailsTheWholeItem) {
  auto j = nlohmann::json::parse(encodePromptItem(item(1, false)));
  // The denial now holds both file and exec. The error path stops at "denial" because the fault
  // lies in the number of keys, not inside either case.
  j["denial"]["exec"] = {{"_0", {{"path", "/x"}, {"args", nlohmann::json::array()}}}};
  auto bad = decodePromptItem(j.dump());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().debugDescription, "Invalid number of keys found, expected one.");
  EXPECT_EQ(bad.error().codingPath, std::vector<std::string>{"denial"});
  // The extra case is taken out again so that sessionEnded, a string instead of a boolean, is the
  // only thing wrong.
  j["denial"].erase("exec");
  j["sessionEnded"] = "no";
  EXPECT_EQ(decodePromptItem(j.dump()).error().kind, DecodingError::Kind::typeMismatch);
}

TEST(TestPromptDetails, RoundTripsAndKindsMatchExactly) {
  const TestPromptDetails cases[] = {
      {TestPromptDetails::Kind::file, "Allow read of /etc/hosts?", "cat"},
      {TestPromptDetails::Kind::ioDevice, "Open IOHID?", std::nullopt},
      {TestPromptDetails::Kind::environment, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto back = decodeTestPromptDetails(encodeTestPromptDetails(c));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->kind, c.kind);
    EXPECT_EQ(back->summary, c.summary);
    EXPECT_EQ(back->processName, c.processName);
  }
  // An absent process name is left out of the text rather than written as null, though reading
  // accepts null as absent, as checked below.
  EXPECT_EQ(encodeTestPromptDetails({TestPromptDetails::Kind::ioDevice, "s", std::nullopt}),
            R"({"kind":"ioDevice","summary":"s"})");
  EXPECT_EQ(testPromptKindFromRawValue("network"), TestPromptDetails::Kind::network);
  // Wrong case, an empty string and a trailing space each fail, so raw values are neither folded
  // nor trimmed.
  for (const char* text : {"iodevice", "File", "", "exec "}) {
    EXPECT_FALSE(testPromptKindFromRawValue(text)) << text;
  }
  // The kind is a string as required but names no known case, hence dataCorrupted and not
  // typeMismatch.
  auto lower = decodeTestPromptDetails(R"({"kind":"iodevice","summary":"s"})");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().kind, DecodingError::Kind::dataCorrupted);
  auto nullName = decodeTestPromptDetails(R"({"kind":"exec","summary":"s","processName":null})");
  ASSERT_TRUE(nullName);
  EXPECT_FALSE(nullName->processName);
  // Unlike processName, summary may not be missing.
  EXPECT_FALSE(decodeTestPromptDetails(R"({"kind":"exec"})"));
}

}  // namespace
}  // namespace tarn
