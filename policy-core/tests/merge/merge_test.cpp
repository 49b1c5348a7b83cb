/*
 * Checks how merge_policies combines a list of parsed policies into one set of ranked rules, and
 * how the result is turned back into a plain policy. The helpers parse YAML bodies, mark them as
 * root or labelled dependency, and merge them, so most tests state input as text and compare
 * priorities, surviving rules or errors. Rules are ranked first and duplicates dropped afterwards,
 * which is why the best-ranked copy stays. The key functions that decide what counts as a
 * duplicate are also tested on their own.
 */
#include "merge/merge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "parser/parser.h"

namespace tarn::policy {
namespace {

// The version line is added here, so bodies must leave it out. On a parse error the test is marked
// as failed and goes on with an empty policy.
Policy parse(const std::string& body) {
  auto policy = parse_policy("schema_version: 1\n" + body);
  EXPECT_TRUE(policy) << (policy ? "" : policy.error().to_string());
  return policy ? *policy : Policy{};
}

PolicyWithSource root(const std::string& body) { return PolicyWithSource::root(parse(body)); }
PolicyWithSource dep(const std::string& label, const std::string& body) {
  return PolicyWithSource::labeled(parse(body), label);
}

// Takes the list by value because merge_policies consumes it. A failed merge is recorded and gives
// an empty result.
MergedPolicy merge_ok(std::vector<PolicyWithSource> policies) {
  auto merged = merge_policies(std::move(policies));
  EXPECT_TRUE(merged) << (merged ? "" : merged.error().to_string());
  return merged ? std::move(*merged) : MergedPolicy{};
}

std::vector<std::optional<std::string>> exec_subcommands(const MergedPolicy& merged) {
  std::vector<std::optional<std::string>> out;
  for (const auto& r : merged.exec) out.push_back(r.rule.subcommand);
  return out;
}

TEST(MergePolicies, PrioritiesFavourTheRoot) {
  const std::string body = R"(files:
  rules:
    - path: /usr/bin/**
    - path: /etc/**
      action: deny
      operations: [read]
    - path: /pinned
      precedence: -5
exec:
  rules:
    - path: /usr/bin/git
      subcommand: push
      args: [{flag: -f}, {option: --repo, value: x}]
io_devices:
  rules:
    - class: IOUSB*
network:
  rules:
    - host: api.corp.lan
)";
  const MergedPolicy as_root = merge_ok({root(body)});
  // The body holds a deny and a precedence, which the loaders refuse in a dependency.
  // merge_policies itself accepts them, so that check has to happen before merging.
  const MergedPolicy as_dep = merge_ok({dep("dep.yml", body), root("")});

  auto file_priority = [](const MergedPolicy& m, const std::string& path) {
    for (const auto& r : m.files) {
      if (r.rule.path == path) return r.priority;
    }
    // Stands for a path that is missing from the result; it is far from the priorities expected
    // below, so a lost rule cannot pass by accident.
    return -1000;
  };
  // A root rule gets 10 more than the same rule in a dependency. Without that and the base of 50,
  // the path accounts for the remaining 21.
  EXPECT_EQ(file_priority(as_root, "/usr/bin/**"), 81);
  EXPECT_EQ(file_priority(as_dep, "/usr/bin/**"), 71);
  // Base 50, path 11, deny 3, restricted operations 3 and root 10 make 77.
  EXPECT_EQ(file_priority(as_root, "/etc/**"), 50 + 11 + 3 + 3 + 10);
  // An explicit precedence replaces the computed sum, so the root's extra 10 is not added either.
  EXPECT_EQ(file_priority(as_root, "/pinned"), -5);
  EXPECT_EQ(file_priority(as_dep, "/pinned"), -5);
  // 50 + 30 for the path + 8 for the sub-command + 4 for each of the two arguments + 10 for the
  // root = 106.
  EXPECT_EQ(as_root.exec[0].priority, 106);
  EXPECT_EQ(as_dep.exec[0].priority, 96);
  EXPECT_EQ(as_root.io_devices[0].priority, 70);
  EXPECT_EQ(as_dep.io_devices[0].priority, 60);
  EXPECT_EQ(as_root.network[0].priority, 79);
  EXPECT_EQ(as_dep.network[0].priority, 69);

  // Sorted highest first; the explicit precedence keeps its low place.
  ASSERT_EQ(as_root.files.size(), 3u);
  // The order is 81, 77, -5.
  EXPECT_EQ(as_root.files[0].rule.path, "/usr/bin/**");
  EXPECT_EQ(as_root.files[2].rule.path, "/pinned");
}

TEST(MergePolicies, FileAndNetworkDuplicates) {
  const MergedPolicy merged = merge_ok({
      dep("a.yml", R"(files:
  rules:
    - path: /data
      operations: [read]
network:
  rules:
    - host: example.com
      ports: [443, 80]
      transports: udp
)"),
      root(R"(files:
  rules:
    - path: /data
      operations: [read]
    - path: /data
      operations: [write]
network:
  rules:
    - host: example.com
      ports: [80, 443]
      transports: tcp
)"),
  });
  // The root's copy of the shared rule stays (it sorts first); read and write are distinct.
  ASSERT_EQ(merged.files.size(), 2u);
  // The sum is 73. The dependency's copy would have 63, so this value shows which of the two was
  // kept.
  EXPECT_EQ(merged.files[0].priority, 50 + 10 + 3 + 10);
  EXPECT_EQ(merged.files[1].rule.operations, FileOperations(FileOperations::WRITE));
  // Port order and transport do not tell network rules apart.
  ASSERT_EQ(merged.network.size(), 1u);
  // tcp comes from the root; the dependency's udp is dropped with its rule and not combined with
  // it.
  EXPECT_EQ(merged.network[0].rule.transports, Transport::Tcp);
}

TEST(NetworkSelectorKey, Format) {
  const Policy policy = parse(R"(network:
  rules:
    - host: 10.0.0.0/8
      ports: [443]
    - host: example.com
      ports: [443, 80, 443]
      direction: outbound
      action: deny
    - host: "*.example.com"
)");
  const auto& rules = policy.network->rules;
  // The parts are host, ports, direction and action. Unset ports read as all, an unset direction
  // as both.
  EXPECT_EQ(network_selector_key(rules[0]), "10.0.0.0/8|[443]|both|Allow");
  // Ports are sorted so that their order does not matter, but repeats stay: [443, 80, 443] becomes
  // [80, 443, 443].
  EXPECT_EQ(network_selector_key(rules[1]), "example.com|[80, 443, 443]|Outbound|Deny");
  EXPECT_EQ(network_selector_key(rules[2]), "*.example.com|all|both|Allow");
}

// Exec rules of one program that differ in sub-command or arguments grant different things; a
// merge that keyed them by path and action alone silently dropped all but one.
TEST(MergePolicies, ExecRulesKeepEverySubcommandAndArgumentSet) {
  const MergedPolicy sub_commands = merge_ok({root(R"(exec:
  rules:
    - path: /usr/bin/git
      subcommand: status
    - path: /usr/bin/git
      subcommand: push
)")});
  EXPECT_EQ(exec_subcommands(sub_commands),
            (std::vector<std::optional<std::string>>{"status", "push"}));

  const MergedPolicy plain_and_push = merge_ok({
      dep("git.yml", "exec:\n  rules:\n    - path: /usr/bin/git\n"),
      root("exec:\n  rules:\n    - path: /usr/bin/git\n      subcommand: push\n"),
  });
  // The push rule comes first although its policy is last in the list: it has the weight of the
  // sub-command and of the root, and the plain rule has neither.
  EXPECT_EQ(exec_subcommands(plain_and_push),
            (std::vector<std::optional<std::string>>{"push", std::nullopt}));

  const MergedPolicy arguments = merge_ok({root(R"(exec:
  rules:
    - path: /usr/bin/curl
      args: [{option: -o, value: /tmp/x}]
    - path: /usr/bin/curl
      args: [{option: -o, value: /tmp/y}]
    - path: /usr/bin/curl
      args: [{option: -o}]
    - path: /usr/bin/curl
      args: [{positional: x, index: 1}]
    - path: /usr/bin/curl
      args: [{positional: x}]
    - path: /usr/bin/curl
      args: []
    - path: /usr/bin/curl
)")});
  // All seven differ: by option value, by having no value, by position index, and by an empty
  // argument list as opposed to none at all.
  EXPECT_EQ(arguments.exec.size(), 7u);
}

TEST(MergePolicies, IdenticalExecRulesAreRemoved) {
  const std::string rules = R"(exec:
  rules:
    - path: /usr/bin/git
      subcommand: push
      args: [{flag: --force}]
    - path: /usr/bin/git
      subcommand: push
      args: [{flag: --force}]
    - path: /usr/bin/git
      subcommand: push
      args: [{flag: --force}]
      action: deny
)";
  // Nine rules go in and two come out, as the action is the one thing that differs between them.
  // The allow rule is repeated within each policy as well as across all three.
  const MergedPolicy merged = merge_ok({dep("a.yml", rules), dep("b.yml", rules), root(rules)});
  ASSERT_EQ(merged.exec.size(), 2u);
  EXPECT_EQ(merged.exec[0].rule.action, Action::Deny);
  // 105 for the deny rule against 102 for the allow rule; the 3 points for deny put it first.
  EXPECT_EQ(merged.exec[0].priority, 50 + 30 + 8 + 4 + 3 + 10);
  EXPECT_EQ(merged.exec[1].rule.action, Action::Allow);
  EXPECT_EQ(merged.exec[1].priority, 50 + 30 + 8 + 4 + 10);
}

// a and b differ in the sub-command alone, a and c in whether the same text is a flag or a
// positional argument. A key made by simply joining the texts could confuse them.
TEST(ExecRuleKey, FieldTextsCannotPoseAsBoundaries) {
  ExecRule a{"/bin/x", "a", std::vector<ArgSelector>{ArgFlag{"-b"}}, Action::Allow, std::nullopt};
  ExecRule b{"/bin/x", std::nullopt, std::vector<ArgSelector>{ArgFlag{"-b"}}, Action::Allow,
             std::nullopt};
  ExecRule c{"/bin/x", "a", std::vector<ArgSelector>{ArgPositional{"-b", std::nullopt}},
             Action::Allow, std::nullopt};
  ExecRule d{"/bin/x", "a", std::vector<ArgSelector>{ArgFlag{"-b"}}, Action::Allow, 99};
  EXPECT_NE(exec_rule_key(a), exec_rule_key(b));
  EXPECT_NE(exec_rule_key(a), exec_rule_key(c));
  EXPECT_EQ(exec_rule_key(a), exec_rule_key(d));  // precedence only orders
}

TEST(MergePolicies, EnvironmentSetValues) {
  // The dependencies disagree, but the root sets the variable itself, which settles the matter
  // without an error.
  const MergedPolicy root_wins = merge_ok({
      dep("a.yml", "environment:\n  rules: {set: {EDITOR: nano}}\n"),
      dep("b.yml", "environment:\n  rules: {set: {EDITOR: emacs}}\n"),
      root("environment:\n  rules: {set: {EDITOR: vi}}\n"),
  });
  EXPECT_EQ(root_wins.environment->set_values().at("EDITOR"), "vi");

  // This root does not mention EDITOR, so nothing decides between the two values and the merge
  // fails, naming both sources.
  auto conflict = merge_policies({
      dep("a.yml", "environment:\n  rules: {set: {EDITOR: nano}}\n"),
      dep("b.yml", "environment:\n  rules: {set: {EDITOR: emacs}}\n"),
      root("files:\n  rules: []\n"),
  });
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().to_string(),
            "Conflicting environment variable 'EDITOR': set to different values by a.yml and "
            "b.yml");

  // Differing values under one label are not reported as a conflict, and c.yml agrees with the
  // first value, nano.
  const MergedPolicy same_label = merge_ok({
      dep("base.yml", "environment:\n  rules: {set: {EDITOR: nano}}\n"),
      dep("base.yml", "environment:\n  rules: {set: {EDITOR: emacs}}\n"),
      dep("c.yml", "environment:\n  rules: {set: {EDITOR: nano}}\n"),
      root(""),
  });
  EXPECT_EQ(same_label.environment->set_values().at("EDITOR"), "nano");
}

TEST(MergePolicies, EnvironmentPresence) {
  EXPECT_FALSE(merge_ok({dep("a.yml", "files: {rules: []}\n"), root("")}).environment);

  // An environment section counts as present even when it is empty, so the merged result keeps one
  // without patterns or values.
  const MergedPolicy empty = merge_ok({dep("a.yml", "environment:\n  rules: {}\n"), root("")});
  ASSERT_TRUE(empty.environment);
  EXPECT_TRUE(empty.environment->patterns().empty());
  EXPECT_TRUE(empty.environment->set_values().empty());
}

TEST(MergePolicies, EnvironmentPatternPriorities) {
  const MergedPolicy merged = merge_ok({
      dep("a.yml", "environment:\n  rules: {allow: [PATH, 'AWS_*'], deny: [X]}\n"),
      root("environment:\n  rules: {allow: all, deny: ['*TOKEN*']}\n"),
  });
  // Unlike the other rules, patterns are not sorted by priority: they keep policy order, with
  // allow before deny in each policy. The final flag marks a deny pattern.
  EXPECT_EQ(merged.environment->patterns(), (std::vector<SourcedEnvPattern>{
                                                {"PATH", "a.yml", 14, false},
                                                {"AWS_*", "a.yml", 9, false},
                                                {"X", "a.yml", 16, true},
                                                {"all", std::nullopt, 10, false},
                                                {"*TOKEN*", std::nullopt, 23, true},
                                            }));
}

TEST(SourcedEnvironment, ToEnvironmentPolicy) {
  SourcedEnvironment env;
  env.add_allow_patterns({"PATH", "all"}, std::nullopt);
  env.add_deny_patterns({"TOKEN"}, std::string("a.yml"));
  env.add_set_value("A", "1");
  env.add_set_value("A", "2");
  const EnvironmentRules rules = env.to_environment_policy().rules;
  // One all among the patterns turns the whole allow list into allow-all, so PATH is no longer
  // listed separately.
  EXPECT_EQ(rules.allow, EnvironmentAllow(EnvironmentAllowAll{}));
  EXPECT_EQ(rules.deny, std::vector<std::string>{"TOKEN"});
  // A later add_set_value for the same name overwrites the earlier one.
  EXPECT_EQ(rules.set, (std::unordered_map<std::string, std::string>{{"A", "2"}}));

  SourcedEnvironment empty;
  EXPECT_EQ(empty.to_environment_policy().rules, EnvironmentRules{});
  SourcedEnvironment allow_list;
  allow_list.add_allow_patterns({"HOME"}, std::nullopt);
  EXPECT_EQ(allow_list.to_environment_policy().rules.allow,
            EnvironmentAllow(std::vector<std::string>{"HOME"}));
}

TEST(MergedToPolicy, KeepsRulesDropsEmptySections) {
  const MergedPolicy merged = merge_ok({root(R"(files:
  rules:
    - path: /a
      precedence: 3
network:
  rules: []
environment:
  rules: {set: {A: b}}
)")});
  const Policy policy = merged_to_policy(merged);
  Policy expected;
  // The rule keeps its own precedence of 3, with the default action and operations filled in. The
  // environment section is not carried over although it sets A, so callers who need it must take
  // it from the merged policy.
  expected.files =
      FilesystemPolicy{{FilesystemRule{"/a", Action::Allow, FileOperations::all(), 3}}};
  EXPECT_EQ(policy, expected);
}

}  // namespace
}  // namespace tarn::policy
