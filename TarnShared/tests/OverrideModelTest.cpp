/*
 * Pins down the JSON form of policy overrides, and how an exec rule is derived from a command
 * line. Encoding is compared as exact text and decoding as values, so a change of key order or
 * number format fails even when the meaning stays the same. The decoding tests cover both sides:
 * what is tolerated, such as unknown keys and nulls, and what is refused, with the kind of error
 * for each. Equality of the model types underlies these comparisons and has checks of its own.
 */
#include "TarnShared/OverrideModel.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

// Fixes everything but the rule and the reason, so the expected texts differ only there. The
// fraction .5 is exact in binary and prints without rounding.
PolicyOverride withRule(OverrideRule rule, std::optional<std::string> reason = std::nullopt) {
  return PolicyOverride{PolicyAction::allow, RuleLifetime::session, std::move(rule),
                        Date{725000000.5}, std::move(reason)};
}

TEST(PolicyOverride, EveryRuleWritesItsExactFormAndReadsBack) {
  // An absent optional leaves its key out, while an empty list is written as [] and an empty
  // subcommand policy as {}. A lifetime is an object with one key, and a rule puts its fields
  // under "_0". The limit 18446744073709551615 is the largest 64-bit unsigned value; passing it
  // through a double would round it up by one, so it has to stay an integer throughout.
  const struct {
    PolicyOverride value;
    std::string json;
  } cases[] = {
      {withRule(FilesystemRule{"/tmp/a", PolicyAction::deny, FileOperation::delete_},
                "User allowed via notification"),
       R"({"action":"allow","lifetime":{"session":{}},"rule":{"filesystem":{"_0":{"path":"/tmp/a",)"
       R"("action":"deny","operation":"delete"}}},"timestamp":725000000.5,)"
       R"("reason":"User allowed via notification"})"},
      {withRule(FilesystemRule{"/tmp/b", PolicyAction::allow, std::nullopt}),
       R"({"action":"allow","lifetime":{"session":{}},"rule":{"filesystem":{"_0":{"path":"/tmp/b",)"
       R"("action":"allow"}}},"timestamp":725000000.5})"},
      {withRule(NetworkRule{"api.example.com", PolicyAction::allow,
                            std::vector<std::uint16_t>{443, 0, 65535}, 18446744073709551615ULL, 0,
                            std::vector<PathPolicy>{{"/v1", PolicyAction::deny}}}),
       R"({"action":"allow","lifetime":{"session":{}},"rule":{"network":{"_0":{"host":"api.example.com",)"
       R"("action":"allow","ports":[443,0,65535],"maxOutboundBytes":18446744073709551615,)"
       R"("maxInboundBytes":0,"paths":[{"path":"/v1","action":"deny"}]}}},"timestamp":725000000.5})"},
      {withRule(NetworkRule{"h", PolicyAction::allow, std::vector<std::uint16_t>{}, std::nullopt,
                            std::nullopt, std::nullopt}),
       R"({"action":"allow","lifetime":{"session":{}},"rule":{"network":{"_0":{"host":"h",)"
       R"("action":"allow","ports":[]}}},"timestamp":725000000.5})"},
      {withRule(ExecRule{
           "/usr/bin/git", PolicyAction::allow, std::vector<std::string>{"--force"},
           std::vector<std::string>{"-C"},
           std::map<std::string, SubcommandPolicy>{
               {"push",
                SubcommandPolicy{PolicyAction::deny, std::vector<std::string>{"-f"}, std::nullopt}},
               {"status", SubcommandPolicy{}}}}),
       R"({"action":"allow","lifetime":{"session":{}},"rule":{"exec":{"_0":{"path":"/usr/bin/git",)"
       R"("action":"allow","denyFlags":["--force"],"denyOptions":["-C"],"subcommands":{"push":)"
       R"({"action":"deny","denyFlags":["-f"]},"status":{}}}}},"timestamp":725000000.5})"},
      {withRule(IoDeviceRule{"IOHIDLibUserClient", PolicyAction::deny}),
       R"({"action":"allow","lifetime":{"session":{}},"rule":{"ioDevice":{"_0":{)"
       R"("deviceClass":"IOHIDLibUserClient","action":"deny"}}},"timestamp":725000000.5})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodePolicyOverride(c.value), c.json);
    auto back = decodePolicyOverride(c.json);
    // Stops the test here on failure, since the next line reads the decoded value.
    ASSERT_TRUE(back) << c.json << ": " << back.error().text();
    EXPECT_EQ(*back, c.value) << c.json;
  }
}

TEST(PolicyOverride, LifetimesAndTimestampsRoundTripExactly) {
  for (auto lifetime : {RuleLifetime::once, RuleLifetime::session, RuleLifetime::permanent}) {
    // These values need enough digits to come back bit for bit. Near 725000000 neighbouring
    // doubles are about 0.00000012 apart, so six decimals would not be enough, and 1/3 has no
    // finite binary form. Zero and a negative time are covered as well.
    for (double t : {0.0, 725000000.123456789, -978307200.0, 1.0 / 3.0}) {
      PolicyOverride o{PolicyAction::deny, lifetime, IoDeviceRule{"X", PolicyAction::deny}, Date{t},
                       std::nullopt};
      auto back = decodePolicyOverride(encodePolicyOverride(o));
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(*back, o);
    }
  }
  // Only the timestamp differs, .25 against .5, so it takes part in equality.
  EXPECT_NE(
      withRule(IoDeviceRule{"X", PolicyAction::deny}),
      (PolicyOverride{PolicyAction::allow, RuleLifetime::session,
                      IoDeviceRule{"X", PolicyAction::deny}, Date{725000000.25}, std::nullopt}));
  // An empty port list and an absent one are different rules, just as they are written
  // differently.
  EXPECT_NE(withRule(NetworkRule{"h", PolicyAction::allow, std::vector<std::uint16_t>{},
                                 std::nullopt, std::nullopt, std::nullopt}),
            withRule(NetworkRule{"h", PolicyAction::allow, std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt}));
}

TEST(PolicyOverride, ReadingIsLenientWhereTheFormatAllows) {
  // Keys may come in another order, a null counts as absent, and a whole number serves as the
  // timestamp. Unknown keys next to "filesystem" and "permanent" are ignored and do not count
  // against the rule that exactly one known key is present.
  auto o = decodePolicyOverride(
      R"({"timestamp":3,"reason":null,"rule":{"x":1,"filesystem":{"y":2,"_0":{"action":"allow","path":"/a","operation":null}}},)"
      R"("lifetime":{"permanent":{"ignored":true},"other":{}},"action":"deny","unknown":[1]})");
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(*o, (PolicyOverride{PolicyAction::deny, RuleLifetime::permanent,
                                FilesystemRule{"/a", PolicyAction::allow, std::nullopt}, Date{3},
                                std::nullopt}));
}

TEST(PolicyOverride, RefusesWhatDoesNotFit) {
  // Ends just before the rule's value, so each case that uses it adds the rule and one more
  // closing brace for the document.
  const std::string base = R"({"action":"allow","lifetime":{"once":{}},"timestamp":1,"rule":)";
  // The kinds follow a pattern. A value of the right JSON type that is not allowed, such as
  // "Allow" or port 70000, is dataCorrupted. A missing required key is keyNotFound, also for "_0"
  // inside a rule. A wrong JSON type is typeMismatch, and so is a lifetime or rule with no known
  // key or with two.
  const struct {
    std::string json;
    DecodingError::Kind kind;
  } cases[] = {
      {R"({"action":"Allow","lifetime":{"once":{}},"rule":{"ioDevice":{"_0":{"deviceClass":"x","action":"deny"}}},"timestamp":1})",
       DecodingError::Kind::dataCorrupted},
      {R"({"lifetime":{"once":{}},"rule":{"ioDevice":{"_0":{"deviceClass":"x","action":"deny"}}},"timestamp":1})",
       DecodingError::Kind::keyNotFound},
      {R"({"action":"allow","lifetime":{},"rule":{},"timestamp":1})",
       DecodingError::Kind::typeMismatch},
      {R"({"action":"allow","lifetime":{"once":{},"session":{}},"rule":{},"timestamp":1})",
       DecodingError::Kind::typeMismatch},
      {R"({"action":"allow","lifetime":{"forever":{}},"rule":{},"timestamp":1})",
       DecodingError::Kind::typeMismatch},
      {R"({"action":"allow","lifetime":{"once":true},"rule":{},"timestamp":1})",
       DecodingError::Kind::typeMismatch},
      {base + R"({}})", DecodingError::Kind::typeMismatch},
      {base + R"({"exec":{"_0":{"path":"/x","action":"allow"}},"ioDevice":{"_0":{}}}})",
       DecodingError::Kind::typeMismatch},
      {base + R"({"exec":{}}})", DecodingError::Kind::keyNotFound},
      {base + R"({"network":{"_0":{"host":"h","action":"allow","ports":[70000]}}}})",
       DecodingError::Kind::dataCorrupted},
      {base + R"({"network":{"_0":{"host":"h","action":"allow","ports":[-1]}}}})",
       DecodingError::Kind::dataCorrupted},
      {base + R"({"network":{"_0":{"host":"h","action":"allow","maxInboundBytes":-5}}}})",
       DecodingError::Kind::dataCorrupted},
      {base + R"({"filesystem":{"_0":{"path":"/a","action":"allow","operation":"Read"}}}})",
       DecodingError::Kind::dataCorrupted},
      {base + R"({"exec":{"_0":{"path":"/x","action":"allow","subcommands":{"a":5}}}}})",
       DecodingError::Kind::typeMismatch},
      {R"({"action":"allow","lifetime":{"once":{}},"rule":{"ioDevice":{"_0":{"deviceClass":"x","action":"deny"}}},"timestamp":"now"})",
       DecodingError::Kind::typeMismatch},
      {R"({"action":"allow","lifetime":{"once":{}},"rule":{"ioDevice":{"_0":{"deviceClass":"x","action":"deny"}}}})",
       DecodingError::Kind::keyNotFound},
      {R"({"action":"allow","lifetime":{"once":{}},"rule":{"ioDevice":{"_0":{"deviceClass":"x","action":"deny"}}},"timestamp":1e400})",
       DecodingError::Kind::invalidJSON},  // beyond a double: no document to read
  };
  for (const auto& c : cases) {
    auto o = decodePolicyOverride(c.json);
    ASSERT_FALSE(o) << c.json;
    EXPECT_EQ(o.error().kind, c.kind) << c.json << ": " << o.error().text();
  }
  // Whole numbers that do not fit are corrupt data, also where the reader holds them as doubles;
  // a fraction is a type mismatch.
  const struct {
    std::string field;
    DecodingError::Kind kind;
    std::string description;
  } numbers[] = {
      {R"("maxOutboundBytes":18446744073709551616)", DecodingError::Kind::dataCorrupted,
       "Parsed JSON number <18446744073709551616> does not fit in UInt64."},
      {R"("maxInboundBytes":1e20)", DecodingError::Kind::dataCorrupted,
       "Parsed JSON number <100000000000000000000> does not fit in UInt64."},
      {R"("maxInboundBytes":-1e20)", DecodingError::Kind::dataCorrupted,
       "Parsed JSON number <-100000000000000000000> does not fit in UInt64."},
      {R"("maxInboundBytes":1.5)", DecodingError::Kind::typeMismatch,
       "Expected to decode UInt64 but found a number instead."},
  };
  for (const auto& n : numbers) {
    // The four closing braces end the "_0" object, the network object, the rule and the document
    // that base opened.
    auto o = decodePolicyOverride(base + R"({"network":{"_0":{"host":"h","action":"allow",)" +
                                  n.field + "}}}}");
    ASSERT_FALSE(o) << n.field;
    EXPECT_EQ(o.error().kind, n.kind) << n.field;
    EXPECT_EQ(o.error().debugDescription, n.description) << n.field;
  }
  // The empty rule is invalid too, yet the error names "lifetime": the lifetime is read first, and
  // the first failure is the one reported.
  auto two = decodePolicyOverride(
      R"({"action":"allow","lifetime":{"once":{},"permanent":{}},"rule":{},"timestamp":1})");
  EXPECT_EQ(two.error().debugDescription, "Invalid number of keys found, expected one.");
  EXPECT_EQ(two.error().codingPath, std::vector<std::string>{"lifetime"});
}

// Reading a raw value is case-sensitive, and a text that does not match gives an empty optional
// instead of a default.
TEST(PolicyOverride, EnumerationTexts) {
  EXPECT_EQ(rawValue(FileOperation::delete_), "delete");
  EXPECT_EQ(fileOperationFromRawValue("rename"), FileOperation::rename);
  EXPECT_FALSE(fileOperationFromRawValue("Rename"));
  EXPECT_EQ(policyActionFromRawValue("deny"), PolicyAction::deny);
  EXPECT_FALSE(policyActionFromRawValue("DENY"));
  EXPECT_EQ(description(NetworkDirection::outbound), "outbound");
  EXPECT_EQ(networkDirectionFromRawValue("inbound"), NetworkDirection::inbound);
  EXPECT_EQ(description(RuleLifetime::permanent), "permanent");
}

TEST(ExecRule, FromArgsTakesOneValidCandidate) {
  // The first argument is the program name and is skipped, as are arguments starting with "-". The
  // first one left is the only candidate: if it is invalid, as "/repo" is, later ones such as
  // "status" are not tried. Letters and digits of other scripts, combining marks, "_" and "-" are
  // accepted; dots, spaces, slashes, empty text and malformed UTF-8 are not. The literals are
  // split before "ber" because a hex escape takes in every hex digit that follows, and b and e are
  // such digits.
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> subcommand;
  } cases[] = {
      {{"git", "commit", "-m", "msg"}, "commit"},
      {{"git", "-C", "/repo", "status"}, std::nullopt},  // "/repo" is the candidate
      {{"ls"}, std::nullopt},
      {{"ls", "-la"}, std::nullopt},
      {{}, std::nullopt},
      {{"npm", ""}, std::nullopt},
      {{"make", "build_all-2"}, "build_all-2"},
      {{"tool",
        "\xC3\xBC"
        "ber"},
       "\xC3\xBC"
       "ber"},  // über
      {{"tool",
        "u\xCC\x88"
        "ber"},
       "u\xCC\x88"
       "ber"},                             // u + combining diaeresis
      {{"tool", "\xD9\xA3"}, "\xD9\xA3"},  // Arabic-Indic digit three
      {{"tool", "a.b"}, std::nullopt},
      {{"tool", "--x", "-y", "run"}, "run"},
      {{"tool", "a b"}, std::nullopt},
      {{"tool", "\xff"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The rule's path comes from the first parameter; the program name inside args, such as "git",
    // has no influence on it.
    ExecRule rule = ExecRule::fromArgs("/bin/tool", c.args, PolicyAction::deny);
    EXPECT_EQ(rule.path, "/bin/tool");
    EXPECT_EQ(rule.action, PolicyAction::deny);
    EXPECT_FALSE(rule.denyFlags);
    EXPECT_FALSE(rule.denyOptions);
    if (!c.subcommand) {
      // Without a valid subcommand the map is absent, not empty, and the rule speaks for the
      // executable as a whole. The message guards its index because args may hold one entry or
      // none.
      EXPECT_FALSE(rule.subcommands) << (c.args.size() > 1 ? c.args[1] : "");
      continue;
    }
    ASSERT_TRUE(rule.subcommands);
    ASSERT_EQ(rule.subcommands->size(), 1u);
    EXPECT_EQ(rule.subcommands->begin()->first, *c.subcommand);
    // The subcommand gets the same action as the rule itself and no flags or options of its own.
    EXPECT_EQ(rule.subcommands->begin()->second,
              (SubcommandPolicy{PolicyAction::deny, std::nullopt, std::nullopt}));
  }
}

}  // namespace
}  // namespace tarn
