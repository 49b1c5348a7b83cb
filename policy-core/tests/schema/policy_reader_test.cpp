/*
 * Feeds YAML text to the reader and compares the resulting policy, or the error, with expected
 * values. Short documents stand inline, longer ones come from fixture files, and both pass through
 * one helper that reports a read error as a test failure. The cases dwell on distinctions a policy
 * has to keep: absent against empty, unset against an explicit value, and one dependency form
 * against another. The last test covers what an error tells its caller.
 */
#include <gtest/gtest.h>

#include "schema/policy_reader.h"
#include "support/temp_dir.h"

namespace tarn::policy {
namespace {

// A failed read is reported with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller then goes on with an empty policy.
Policy read_ok(const std::string& yaml) {
  auto policy = read_policy_yaml(yaml);
  EXPECT_TRUE(policy) << (policy ? "" : policy.error().to_string());
  return policy ? *policy : Policy{};
}

// The success fixtures live in files so that the writers' round-trip test reads them too.
Policy read_fixture(const char* name) {
  // The name `file_rules` becomes schema/testdata/reader/file_rules.yml under TARN_TESTDATA_DIR.
  return read_ok(tarn::testing::read_file(std::filesystem::path(TARN_TESTDATA_DIR) / "schema" /
                                          "testdata" / "reader" / (std::string(name) + ".yml")));
}

// The version leaves no trace that would set the policy apart from a default-constructed one, so
// full equality also shows that no section was created.
TEST(PolicyReader, MinimalDocumentHasNothingElse) {
  Policy p = read_ok("schema_version: 1\n");
  EXPECT_EQ(p, Policy{});
}

TEST(PolicyReader, NullSectionsAreAbsent) {
  // The empty form leaves the key with no value at all, which YAML also reads as null.
  for (const char* null_form : {"", "~", "null", "Null", "NULL"}) {
    std::string yaml = std::string("schema_version: 1\nfiles: ") + null_form +
                       "\npublish: " + null_form + "\ndependencies: " + null_form + "\n";
    Policy p = read_ok(yaml);
    EXPECT_FALSE(p.files) << null_form;
    EXPECT_FALSE(p.publish) << null_form;
    EXPECT_FALSE(p.dependencies) << null_form;
  }
  // An empty list is not null: the section exists and has no rules. Code that tests a section for
  // presence depends on this difference.
  Policy empty_lists = read_ok("schema_version: 1\nfiles:\n  rules: []\nnetwork: {rules: []}\n");
  ASSERT_TRUE(empty_lists.files);
  EXPECT_TRUE(empty_lists.files->rules.empty());
  ASSERT_TRUE(empty_lists.network);
}

TEST(PolicyReader, FileRuleDefaultsAndOperations) {
  Policy p = read_fixture("file_rules");
  const auto& rules = p.files->rules;
  ASSERT_EQ(rules.size(), 4u);
  // With nothing but defaults, a rule allows, covers all operations and has no precedence, which
  // is not the same as precedence 0.
  EXPECT_EQ(rules[0], (FilesystemRule{"/a", Action::Allow, FileOperations::all(), std::nullopt}));
  EXPECT_EQ(rules[1].operations, FileOperations::all());
  EXPECT_EQ(rules[2],
            (FilesystemRule{"/c", Action::Deny, FileOperations(FileOperations::READ), -5}));
  EXPECT_EQ(rules[3].path, "123");  // any scalar is taken as its text
}

TEST(PolicyReader, NetworkRuleDefaultsAndForms) {
  Policy p = read_fixture("network_rules");
  const auto& rules = p.network->rules;
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].host, HostPattern::hostname("example.com"));
  EXPECT_TRUE(rules[0].ports.is_all());
  // Unset transports and an explicit Transport::All, as in the next rule, are kept apart.
  EXPECT_FALSE(rules[0].transports);
  EXPECT_FALSE(rules[0].direction);
  EXPECT_EQ(rules[0].action, Action::Allow);
  EXPECT_EQ(rules[1].host, HostPattern::hostname("*.example.com"));
  EXPECT_EQ(rules[1].transports, Transport::All);
  EXPECT_EQ(rules[2].host.to_string(), "10.0.0.0/8");
  // Ports stay a list as written: the repeated 443 is kept and nothing is sorted.
  EXPECT_EQ(rules[2].ports.list(), (std::vector<std::uint16_t>{443, 443, 80}));
  EXPECT_EQ(rules[2].transports, Transport::Udp);
  EXPECT_EQ(rules[2].direction, Direction::Outbound);
  // This is the largest signed 32-bit value, so the upper end of the range must be read without
  // overflow.
  EXPECT_EQ(rules[2].precedence, 2147483647);
  EXPECT_EQ(rules[3].host.kind(), HostPattern::Kind::Ip);
  EXPECT_EQ(rules[3].host.to_string(), "2001:db8::1");
}

TEST(PolicyReader, ExecRulesAndSelectors) {
  Policy p = read_fixture("exec_rules");
  const auto& rules = p.exec->rules;
  ASSERT_EQ(rules.size(), 3u);
  // Leading, trailing and doubled spaces survive: the reader neither trims nor splits the
  // subcommand.
  EXPECT_EQ(rules[0].subcommand, "  remote  add ");
  // The order counts, as these are vectors. An option without a value and a positional without an
  // index hold nullopt, so `origin` at index 0 differs from a positional with no index given.
  std::vector<ArgSelector> expected = {ArgAny{},
                                       ArgAnyFlag{},
                                       ArgAnyOption{},
                                       ArgAnyPositional{},
                                       ArgFlag{"--force"},
                                       ArgOption{"-m", std::nullopt},
                                       ArgOption{"--format", "json"},
                                       ArgPositional{"main", std::nullopt},
                                       ArgPositional{"origin", 0}};
  EXPECT_EQ(rules[0].args, expected);
  EXPECT_EQ(rules[1].subcommand, "λέξη");
  // An empty args list is present and empty, while the rule after it has no args at all.
  ASSERT_TRUE(rules[1].args);
  EXPECT_TRUE(rules[1].args->empty());
  EXPECT_FALSE(rules[2].subcommand);
  EXPECT_FALSE(rules[2].args);
}

TEST(PolicyReader, EnvironmentShapes) {
  Policy p = read_fixture("environment_shapes");
  const auto& env = p.environment->rules;
  EXPECT_FALSE(env.allow);
  EXPECT_EQ(env.deny, (std::vector<std::string>{"AWS_*", "TOKEN"}));
  EXPECT_EQ(env.set, (std::unordered_map<std::string, std::string>{
                         {"A", "later"}, {"B", "true"}, {"C", ""}}));

  // Allow has three states that must not merge: everything allowed, an empty list of names, and no
  // allow key. The first two are different alternatives of EnvironmentAllow, and the third leaves
  // it unset.
  EXPECT_EQ(read_ok("schema_version: 1\nenvironment:\n  rules:\n    allow: all\n")
                .environment->rules.allow,
            EnvironmentAllow(EnvironmentAllowAll{}));
  EXPECT_EQ(read_ok("schema_version: 1\nenvironment:\n  rules:\n    allow: []\n")
                .environment->rules.allow,
            EnvironmentAllow(std::vector<std::string>{}));
  EXPECT_FALSE(read_ok("schema_version: 1\nenvironment:\n  rules: {}\n").environment->rules.allow);
}

TEST(PolicyReader, IoDeviceRules) {
  Policy p = read_ok(
      "schema_version: 1\nio_devices:\n  rules:\n    - class: IOUSB*\n      action: deny\n");
  ASSERT_EQ(p.io_devices->rules.size(), 1u);
  EXPECT_EQ(p.io_devices->rules[0], (IoDeviceRule{"IOUSB*", Action::Deny, std::nullopt}));
}

TEST(PolicyReader, DependencyForms) {
  Policy p = read_fixture("dependency_forms");
  // RegistryDep with nullopt is a form of its own, not equal to a VersionDep with the same
  // requirement.
  Dependencies::Map expected = {
      {"plain", VersionDep{"^1.0"}},
      {"quoted", VersionDep{"^1.0"}},
      {"exact", VersionDep{"1.0"}},
      {"full", VersionDep{"1.0.0"}},
      {"reg", RegistryDep{"~2.1", "https://registry.example"}},
      {"nullreg", RegistryDep{"^3", std::nullopt}},
      {"listed", RegistryDep{"^1", "https://other.example"}},
      {"single", RegistryDep{"^1", std::nullopt}},
      {"local", LocalDep{"./later.yml"}},  // a repeated name: the later entry replaces it
      {"alpha/tools", VersionDep{">=1.0.0, <2.0.0"}},
  };
  EXPECT_EQ(p.dependencies->entries(), expected);
}

TEST(PolicyReader, LocalDependencyNamesAreNotValidated) {
  // The capital letters and the space would be refused in a publish name, but a dependency given
  // by path keeps its name as written.
  Policy p = read_ok("schema_version: 1\ndependencies:\n  My Base: {path: base.yml}\n");
  EXPECT_EQ(p.dependencies->local_deps().front().first, "My Base");
}

TEST(PolicyReader, PublishBlock) {
  Policy p = read_fixture("publish_block");
  PublishMetadata expected{
      "alpha/tools", "1.2.3", "Tools", {}, "MIT", "https://example.com", "http://example.com/repo"};
  EXPECT_EQ(p.publish, expected);

  // One character is enough for a name, digits may start it, and a single slash may split it in
  // two. The version `^1` is accepted here, so it cannot be the cause of the refusals in the next
  // loop.
  for (const char* name : {"a", "tools", "a1-b2", "x/y", "0"}) {
    std::string yaml =
        std::string("schema_version: 1\npublish:\n  name: \"") + name + "\"\n  version: ^1\n";
    EXPECT_TRUE(read_policy_yaml(yaml)) << name;
  }
  // These break the name rule in turn: empty, a hyphen at the start or end, a hyphen at the end of
  // the part before the slash, a capital, a second slash, an empty middle part and an underscore.
  // The message is checked too, so that an unrelated error does not pass.
  for (const char* name :
       {"", "-tools", "tools-", "alpha-/tools", "Tools", "a/b/c", "a//b", "a_b"}) {
    std::string yaml =
        std::string("schema_version: 1\npublish:\n  name: \"") + name + "\"\n  version: ^1\n";
    auto result = read_policy_yaml(yaml);
    ASSERT_FALSE(result) << name;
    EXPECT_NE(result.error().message.find("invalid publish name"), std::string::npos) << name;
  }
}

TEST(PolicyReader, AnchorsAndAliasesAreShared) {
  Policy p = read_fixture("anchors_shared");
  ASSERT_EQ(p.files->rules.size(), 2u);
  EXPECT_EQ(p.files->rules[0], p.files->rules[1]);
}

TEST(PolicyReader, ErrorsCarryKindAndPosition) {
  // An unquoted `*` starts an alias in YAML, so `*.x` fails in the parser, before any check of
  // hosts.
  auto syntax = read_policy_yaml("schema_version: 1\nnetwork:\n  rules:\n    - host: *.x\n");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind, ReaderError::Kind::Syntax);
  // This is well-formed YAML with a value the schema refuses, hence the other kind. The mark
  // counts lines from 1, and the path names the key at fault.
  auto data = read_policy_yaml("schema_version: 2\n");
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().kind, ReaderError::Kind::Data);
  ASSERT_TRUE(data.error().mark);
  EXPECT_EQ(data.error().mark->line, 1u);
  EXPECT_EQ(data.error().path, "schema_version");
}

}  // namespace
}  // namespace tarn::policy
