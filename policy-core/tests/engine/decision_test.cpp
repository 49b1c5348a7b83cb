/*
 * Pins the text, number and JSON forms of Decision. One test checks fixed values and the mapping
 * from Action; the other sends a table of JSON documents through the parser and then
 * decision_from_json, and compares either the decision or the exact error text.
 */
#include "engine/decision.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarn::policy {
namespace {

TEST(Decision, TextsNumbersAndActions) {
  EXPECT_EQ(to_string(Decision::Allow), "allow");
  EXPECT_EQ(to_string(Decision::Deny), "deny");
  EXPECT_EQ(to_string(Decision::Unknown), "unknown");
  // Reordering the enumerators so that Unknown is no longer 2 fails here.
  EXPECT_EQ(static_cast<int>(Decision::Unknown), 2);
  EXPECT_EQ(decision_of(Action::Allow), Decision::Allow);
  EXPECT_EQ(decision_of(Action::Deny), Decision::Deny);
  EXPECT_EQ(decision_to_json(Decision::Deny).dump(), "\"deny\"");
}

TEST(Decision, ReadsTheJsonForms) {
  struct Case {
    const char* json;
    // Empty means the document must be refused, with error holding the expected message.
    std::optional<Decision> decision;
    const char* error;
  };
  // A variant is accepted as a bare string or as the one key of an object whose value is null;
  // names are case sensitive.
  const Case cases[] = {
      {R"("deny")", Decision::Deny, ""},
      {R"("unknown")", Decision::Unknown, ""},
      {R"({"allow": null})", Decision::Allow, ""},
      {R"("Deny")", std::nullopt,
       "unknown variant `Deny`, expected one of `allow`, `deny`, `unknown`"},
      {R"({"maybe": null})", std::nullopt,
       "unknown variant `maybe`, expected one of `allow`, `deny`, `unknown`"},
      {R"({"deny": 1})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"allow": null, "deny": null})", std::nullopt,
       "invalid value: map, expected map with a single key"},
      {"1", std::nullopt, "invalid type: integer `1`, expected enum Decision"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected enum Decision"},
      {"null", std::nullopt, "invalid type: unit value, expected enum Decision"},
      {"[]", std::nullopt, "invalid type: sequence, expected enum Decision"},
  };
  for (const auto& c : cases) {
    auto document = json::parse_json_document(c.json);
    // A parse failure has to end the test here, since document is dereferenced next.
    ASSERT_TRUE(document) << c.json;
    auto d = decision_from_json(*document);
    if (c.decision) {
      ASSERT_TRUE(d) << c.json << ": " << d.error();
      EXPECT_EQ(*d, *c.decision) << c.json;
    } else {
      ASSERT_FALSE(d) << c.json;
      EXPECT_EQ(d.error(), c.error) << c.json;
    }
  }
}

}  // namespace
}  // namespace tarn::policy
