/*
 * Fixes the numbers by which policy rules are ranked. The two specificity functions score a path
 * or a name pattern, and the precedence and priority functions build on such scores. For root
 * rules the expected values add up as 60 plus the score of the host, path or class, plus 3 for a
 * deny action and 3 for each narrowing by ports, direction or operations. A labeled source gives
 * 10 less, and an explicit precedence replaces the whole sum.
 */
#include "precedence/precedence.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "engine/filesystem.h"
#include "engine/io_device.h"

namespace tarn::policy {
namespace {

TEST(PathSpecificity, ScoresEachComponent) {
  struct Case {
    const char* pattern;
    std::int32_t score;
  };
  const Case cases[] = {
      {"/", 15},        {"  /  ", 15},    {"//", 0},           {"", 0},
      {" \t\u3000", 0}, {"/usr/bin", 20}, {"/usr/bin/**", 21}, {"/home/u/.ssh/**", 33},
      {"/tmp/*", 12},   {"**/*.rs", 9},   {"src/main.rs", 23}, {"/var/log/app*", 25},
      {"file?.txt", 5},                 // '?' marks a wildcard, and no '*' means no extension
      {"[ab].c", 5},    {"*.tar*", 5},  // nothing after the last '*'
      {"a*b.c*.d", 8},                  // '.d' after the last '*'
      {"/a//b/", 20},
  };
  for (const auto& c : cases) EXPECT_EQ(path_specificity(c.pattern), c.score) << c.pattern;
}

TEST(EnvPatternSpecificity, InspectsOnlyTheEnds) {
  struct Case {
    const char* pattern;
    std::int32_t score;
  };
  // With no star at the ends the score is 10 plus the length; a star at one end gives 5 and at
  // both 3, plus the length of the rest. So IOUSB* is 5 + 5 = 10 and *USB* is 3 + 3 = 6. The star
  // inside AB*CD counts as a character: 10 + 5 = 15.
  const Case cases[] = {
      {"", 10},       {"*", 0},  {"**", 0}, {"all", 0},    {"*USB*", 6},          {"*a*", 4},
      {"IOUSB*", 10}, {"*X", 6}, {"X", 11}, {"AB*CD", 15}, {"IOSurfaceRoot", 23},
  };
  for (const auto& c : cases) EXPECT_EQ(env_pattern_specificity(c.pattern), c.score) << c.pattern;
}

NetworkRule network_rule(const char* host, Ports ports = Ports::all(),
                         std::optional<Direction> direction = std::nullopt,
                         Action action = Action::Allow) {
  NetworkRule rule;
  rule.host = *HostPattern::from_str(host);
  rule.ports = std::move(ports);
  rule.direction = direction;
  rule.action = action;
  return rule;
}

TEST(NetworkRulePrecedence, ScoresTheHostAndQualifiers) {
  struct Case {
    NetworkRule rule;
    std::int32_t priority;
  };
  // A network adds 16 times its prefix length over the address width: /24 of 32 bits gives 12,
  // hence 72, and /64 of 128 gives 8, hence 68. A plain name adds 10 and 3 per label; after `*.` a
  // label adds 2, after `**.` 1.
  const Case cases[] = {
      {network_rule("*"), 60},
      {network_rule("**.corp.lan"), 62},
      {network_rule("*.corp.lan"), 64},
      {network_rule("corp.lan"), 76},
      {network_rule("api.corp.lan"), 79},
      {network_rule("corp.lan."), 79},  // the empty label counts
      {network_rule("*."), 62},
      {network_rule("10.1.2.3"), 76},
      {network_rule("2001:db8::1"), 76},
      {network_rule("10.0.0.0/8"), 64},
      {network_rule("192.168.1.0/24"), 72},
      {network_rule("2001:db8::/64"), 68},
      {network_rule("api.corp.lan", Ports::from_vec({443})), 82},
      {network_rule("api.corp.lan", Ports::from_vec({443}), Direction::Outbound), 85},
      {network_rule("api.corp.lan", Ports::all(), std::nullopt, Action::Deny), 82},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(network_rule_precedence(c.rule, RuleSource::root()), c.priority)
        << c.rule.host.to_string();
  }
  // A dependency's rule ranks 10 lower; an explicit precedence is taken as it stands.
  EXPECT_EQ(network_rule_precedence(network_rule("api.corp.lan"), RuleSource::labeled("base")), 69);
  NetworkRule explicit_rule = network_rule("api.corp.lan");
  // Without this value the same rule would score 79.
  explicit_rule.precedence = -3;
  EXPECT_EQ(network_rule_precedence(explicit_rule, RuleSource::root()), -3);
}

ExecRule exec_rule(std::optional<std::string> subcommand,
                   std::optional<std::vector<ArgSelector>> args, Action action = Action::Allow) {
  ExecRule rule;
  // This path has three literal components and scores 30, so a bare allow rule starts from 60 + 30
  // = 90.
  rule.path = "/usr/bin/git";
  rule.subcommand = std::move(subcommand);
  rule.args = std::move(args);
  rule.action = action;
  return rule;
}

FilesystemRule file_rule(Action action, FileOperations operations = FileOperations::all(),
                         std::optional<std::int32_t> precedence = std::nullopt) {
  FilesystemRule rule;
  rule.path = "/usr/bin/**";
  rule.action = action;
  rule.operations = operations;
  rule.precedence = precedence;
  return rule;
}

IoDeviceRule device_rule(std::string class_name, Action action = Action::Allow,
                         std::optional<std::int32_t> precedence = std::nullopt) {
  IoDeviceRule rule;
  rule.class_name = std::move(class_name);
  rule.action = action;
  rule.precedence = precedence;
  return rule;
}

TEST(ExecRulePrecedence, AddsWordsAndTheHeaviestSelector) {
  // Each subcommand word adds 8, and of the selectors only the heaviest counts: 90 + 8 + 8 = 106.
  const ExecRule git =
      exec_rule("push", std::vector<ArgSelector>{ArgFlag{"--force"}, ArgOption{"-m", "fix*"}});
  EXPECT_EQ(exec_rule_precedence(git, RuleSource::root()), 106);

  struct Case {
    std::optional<std::string> subcommand;
    std::optional<std::vector<ArgSelector>> args;
    std::int32_t priority;
  };
  // ArgAnyFlag with ArgAny gives 92 and not 93, since weights are not summed. A blank subcommand
  // and an empty list add nothing.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 90},
      {"workflow run", std::nullopt, 106},
      {"  ", std::nullopt, 90},
      {std::nullopt, std::vector<ArgSelector>{}, 90},
      {std::nullopt, std::vector<ArgSelector>{ArgAny{}}, 91},
      {std::nullopt, std::vector<ArgSelector>{ArgAnyFlag{}, ArgAny{}}, 92},
      {std::nullopt, std::vector<ArgSelector>{ArgAnyOption{}}, 92},
      {std::nullopt, std::vector<ArgSelector>{ArgAnyPositional{}}, 92},
      {std::nullopt, std::vector<ArgSelector>{ArgOption{"--out", std::nullopt}}, 94},
      {std::nullopt, std::vector<ArgSelector>{ArgPositional{"x", std::nullopt}}, 94},
      {std::nullopt, std::vector<ArgSelector>{ArgPositional{"x", 0}, ArgFlag{"-f"}}, 98},
  };
  for (const auto& c : cases) {
    const ExecRule rule = exec_rule(c.subcommand, c.args);
    EXPECT_EQ(exec_rule_precedence(rule, RuleSource::root()), c.priority)
        << c.subcommand.value_or("-");
  }
  const ExecRule denied = exec_rule(std::nullopt, std::nullopt, Action::Deny);
  // 90, plus 3 for the denial, less 10 for the dependency.
  EXPECT_EQ(exec_rule_precedence(denied, RuleSource::labeled("dep")), 83);
}

TEST(RulePriority, FileAndDeviceRulesInTheProjectPolicy) {
  // The path of file_rule scores 21, hence 60 + 21 = 81; denying adds 3, and limiting the
  // operations to READ another 3.
  EXPECT_EQ(filesystem_rule_priority(file_rule(Action::Allow)), 81);
  EXPECT_EQ(filesystem_rule_priority(file_rule(Action::Deny)), 84);
  EXPECT_EQ(filesystem_rule_priority(file_rule(Action::Deny, FileOperations(FileOperations::READ))),
            87);
  EXPECT_EQ(filesystem_rule_priority(file_rule(Action::Allow, FileOperations::all(), -5)), -5);
  EXPECT_EQ(io_device_rule_priority(device_rule("IOUSB*")), 70);
  EXPECT_EQ(io_device_rule_priority(device_rule("IOSurfaceRoot", Action::Deny)), 86);
  // A precedence of 0 counts as set; taken for absent, it would give 86 again.
  EXPECT_EQ(io_device_rule_priority(device_rule("IOSurfaceRoot", Action::Deny, 0)), 0);
}

TEST(RulePriority, SaturatesInsteadOfOverflowing) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  // The score alone is already the 32-bit maximum, passed as 64 bits, so adding the other parts
  // goes beyond it and the result must be clamped, not wrapped.
  EXPECT_EQ(rule_priority(std::nullopt, std::int64_t{kMax}, 1, Action::Deny, RuleSource::root()),
            kMax);
  EXPECT_EQ(env_pattern_specificity(std::string(1000, 'x')), 1010);
}

TEST(RuleSource, Display) {
  EXPECT_EQ(RuleSource::root().to_string(), "local");
  EXPECT_EQ(RuleSource::labeled("acme/base@1.2.0").to_string(), "acme/base@1.2.0");
  EXPECT_TRUE(RuleSource().is_root());
}

}  // namespace
}  // namespace tarn::policy
