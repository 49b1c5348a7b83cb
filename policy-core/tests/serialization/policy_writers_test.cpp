/*
 * Checks the exact text that the YAML and JSON writers give for a policy or for a part of one.
 * Most YAML cases go through the reader first: a document in loose form is read, written, and
 * compared with the expected form, so these cases depend on both directions. Policies and rules
 * that need a special value are built in code instead. Comparing whole strings pins down key
 * order, indentation, omitted defaults and line endings together.
 */
#include <gtest/gtest.h>

#include <string>

#include "schema/policy_reader.h"
#include "serialization/serialize.h"

namespace tarn::policy::serialization {
namespace {

// EXPECT records a failed read, and the empty policy returned after it lets the test go on to its
// own comparison.
Policy read(const std::string& yaml) {
  auto policy = read_policy_yaml(yaml);
  EXPECT_TRUE(policy) << policy.error().to_string();
  return policy ? *policy : Policy{};
}

// On failure the empty string is returned, which cannot equal the text of a policy, since that
// holds at least the schema version.
std::string yaml_of(const Policy& policy) {
  auto text = to_yaml(policy);
  EXPECT_TRUE(text) << text.error();
  return text ? *text : std::string();
}

// The buffer starts with text of its own, so a writer that cleared or overwrote it would be
// noticed. That prefix is seven characters long, so substr(7) gives back the JSON alone.
std::string json_of(const Policy& policy) {
  std::string out = "prefix:";
  auto written = append_json(policy, out);
  EXPECT_TRUE(written) << written.error();
  EXPECT_TRUE(out.starts_with("prefix:")) << "the JSON writer appends to its buffer";
  return out.substr(7);
}

// The YAML text ends with a line break and the JSON text does not.
TEST(PolicyWriters, SchemaVersionAlone) {
  Policy policy;
  EXPECT_EQ(yaml_of(policy), "schema_version: 1\n");
  EXPECT_EQ(json_of(policy), "{\n  \"schema_version\": 1\n}");
}

// Each pair: a document as a file may hold it, and the text the writer gives for it.
struct WriteCase {
  const char* name;
  const char* input;
  const char* yaml;
};

class YamlForms : public ::testing::TestWithParam<WriteCase> {};

// Reading sits between input and output, so a case also fails when the reader drops or changes the
// value. The case name goes into the message, as the table's entries are otherwise told apart by
// index.
TEST_P(YamlForms, WritesKeysInOrderAndLeavesDefaultsOut) {
  const WriteCase& c = GetParam();
  EXPECT_EQ(yaml_of(read(c.input)), c.yaml) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, YamlForms,
    ::testing::Values(
        WriteCase{"file_rule_defaults_left_out",
                  "schema_version: 1\nfiles:\n  rules:\n  - path: /a\n    action: allow\n"
                  "    operations: [rename, delete, create, write, read]\n",
                  "schema_version: 1\nfiles:\n  rules:\n  - path: /a\n"},
        WriteCase{"file_rule_keys_in_order",
                  "schema_version: 1\nfiles:\n  rules:\n  - precedence: -3\n"
                  "    operations: [write, read, write]\n    action: deny\n    path: /a\n",
                  "schema_version: 1\nfiles:\n  rules:\n  - path: /a\n    action: deny\n"
                  "    operations:\n    - read\n    - write\n    precedence: -3\n"},
        WriteCase{"network_rule_all_ports_left_out",
                  "schema_version: 1\nnetwork:\n  rules:\n  - host: api.shop.test\n"
                  "    ports: all\n",
                  "schema_version: 1\nnetwork:\n  rules:\n  - host: api.shop.test\n"},
        WriteCase{
            "network_rule_every_key",
            "schema_version: 1\nnetwork:\n  rules:\n  - action: deny\n    ports: [443, 80, 443]\n"
            "    direction: outbound\n    transports: tcp\n    host: 10.1.2.3/8\n"
            "    precedence: 7\n",
            "schema_version: 1\nnetwork:\n  rules:\n  - host: 10.1.2.3/8\n    transports: tcp\n"
            "    ports:\n    - 443\n    - 80\n    - 443\n    direction: outbound\n"
            "    action: deny\n    precedence: 7\n"},
        WriteCase{"host_display_forms",
                  "schema_version: 1\nnetwork:\n  rules:\n  - host: 2001:DB8::1\n"
                  "  - host: '*.shop.test'\n  - host: Shop.Test\n",
                  "schema_version: 1\nnetwork:\n  rules:\n  - host: 2001:db8::1\n"
                  "  - host: '*.shop.test'\n  - host: Shop.Test\n"},
        WriteCase{"exec_rule_selectors",
                  "schema_version: 1\nexec:\n  rules:\n  - path: /usr/bin/git\n"
                  "    subcommand: remote add\n    args:\n    - any_flag\n    - flag: -v\n"
                  "    - option: --depth\n    - option: -C\n      value: /tmp\n"
                  "    - positional: origin\n      index: 0\n    - positional: x\n"
                  "    action: deny\n",
                  "schema_version: 1\nexec:\n  rules:\n  - path: /usr/bin/git\n"
                  "    subcommand: remote add\n    args:\n    - any_flag\n    - flag: -v\n"
                  "    - option: --depth\n    - option: -C\n      value: /tmp\n"
                  "    - positional: origin\n      index: 0\n    - positional: x\n"
                  "    action: deny\n"},
        WriteCase{"exec_rule_empty_args_kept",
                  "schema_version: 1\nexec:\n  rules:\n  - path: /bin/sh\n    args: []\n",
                  "schema_version: 1\nexec:\n  rules:\n  - path: /bin/sh\n    args: []\n"},
        WriteCase{"io_device_rule",
                  "schema_version: 1\nio_devices:\n  rules:\n  - class: AppleGPU*\n"
                  "    action: deny\n    precedence: 2\n  - class: IOUSB\n",
                  "schema_version: 1\nio_devices:\n  rules:\n  - class: AppleGPU*\n"
                  "    action: deny\n    precedence: 2\n  - class: IOUSB\n"},
        WriteCase{"empty_sections_written",
                  "schema_version: 1\nfiles:\n  rules: []\nenvironment:\n  rules: {}\n"
                  "dependencies: {}\n",
                  "schema_version: 1\ndependencies: {}\nfiles:\n  rules: []\nenvironment:\n"
                  "  rules: {}\n"},
        WriteCase{
            "environment_every_key",
            "schema_version: 1\nenvironment:\n  rules:\n    set: {B: 'true', A: '123', C: ''}\n"
            "    deny: []\n    allow: all\n",
            "schema_version: 1\nenvironment:\n  rules:\n    allow: all\n    deny: []\n"
            "    set:\n      A: '123'\n      B: 'true'\n      C: ''\n"},
        WriteCase{
            "environment_allow_list",
            "schema_version: 1\nenvironment:\n  rules:\n    allow: [PATH, HOME]\n",
            "schema_version: 1\nenvironment:\n  rules:\n    allow:\n    - PATH\n    - HOME\n"},
        WriteCase{"dependency_forms",
                  "schema_version: 1\ndependencies:\n  zeta: {path: ../z.yml}\n  beta: ^1.0\n"
                  "  alpha: {version: '1.0', registry: null}\n"
                  "  gamma: {version: ~2.1, registry: 'https://r.test'}\n",
                  "schema_version: 1\ndependencies:\n  alpha:\n    version: '1.0'\n"
                  "  beta: ^1.0\n  gamma:\n    version: ~2.1\n    registry: https://r.test\n"
                  "  zeta:\n    path: ../z.yml\n"},
        WriteCase{"publish_block",
                  "schema_version: 1\npublish:\n  repository: https://git.test/p\n  authors: []\n"
                  "  version: 1.2.0\n  name: alpha/tools\n  description: |\n    Two\n    lines\n",
                  "schema_version: 1\npublish:\n  name: alpha/tools\n  version: 1.2.0\n"
                  "  description: |\n    Two\n    lines\n  repository: https://git.test/p\n"},
        WriteCase{"publish_authors_when_present",
                  "schema_version: 1\npublish: {name: p, version: '1', authors: [Ann, 'null'],"
                  " license: MIT, homepage: 'http://h.test'}\n",
                  "schema_version: 1\npublish:\n  name: p\n  version: '1'\n  authors:\n  - Ann\n"
                  "  - 'null'\n  license: MIT\n  homepage: http://h.test\n"}));

// A Registry dependency without a registry must not come back as the Version form.
TEST(PolicyWriters, RegistryDependencyKeepsItsForm) {
  Policy policy;
  // The bare form `a: ^1.0` would read back as a VersionDep, so the writer keeps the mapping even
  // with the version as its single key. The second check proves that the reader restores the same
  // type.
  policy.dependencies = Dependencies(Dependencies::Map{{"a", RegistryDep{"^1.0", std::nullopt}}});
  const std::string yaml = yaml_of(policy);
  EXPECT_EQ(yaml, "schema_version: 1\ndependencies:\n  a:\n    version: ^1.0\n");
  EXPECT_EQ(read(yaml), policy);
}

// A value the reader never gives: the empty set is written, and reads back as every operation.
TEST(PolicyWriters, EmptyOperationSetIsAnEmptySequence) {
  FilesystemRule rule;
  rule.path = "/a";
  // Leaving the key out already stands for all operations, so the empty set needs a visible form
  // of its own.
  rule.operations = FileOperations::none();
  EXPECT_EQ(*to_yaml(rule), "path: /a\noperations: []\n");
}

// A rule or an action can be written without a policy around it. The text then starts at column
// one and has no schema_version line.
TEST(PolicyWriters, PartsWriteAsInsideTheDocument) {
  NetworkRule rule;
  rule.host = HostPattern::hostname("shop.test");
  rule.ports = Ports::from_vec({443});
  rule.action = Action::Deny;
  EXPECT_EQ(*to_yaml(rule), "host: shop.test\nports:\n- 443\naction: deny\n");
  // A lone scalar is a whole YAML document too and ends with a line break.
  EXPECT_EQ(*to_yaml(Action::Deny), "deny\n");
  std::string json;
  // The writer appends, so starting from an empty string leaves exactly one JSON value to compare.
  ASSERT_TRUE(append_json(rule, json));
  EXPECT_EQ(json,
            "{\n  \"host\": \"shop.test\",\n  \"ports\": [\n    443\n  ],\n"
            "  \"action\": \"deny\"\n}");
}

TEST(PolicyWriters, JsonHasTheSameStructure) {
  // The path is double-quoted YAML, whose escapes the reader decodes to quotes, a tab and é. The
  // JSON writer escapes the quotes and the tab again but puts é out as its two UTF-8 bytes, C3 A9.
  // Key order is the writer's own, so deny comes before set although the input has them reversed.
  // Empty lists and maps stay on one line as [] and {}.
  const Policy policy = read(
      "schema_version: 1\n"
      "dependencies: {base: {path: base.yml}}\n"
      "files:\n  rules:\n  - path: \"/a \\\"b\\\"\\t\\u00e9\"\n    operations: [read]\n"
      "network:\n  rules: []\n"
      "environment:\n  rules: {set: {}, deny: [X]}\n");
  EXPECT_EQ(json_of(policy),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"dependencies\": {\n"
            "    \"base\": {\n"
            "      \"path\": \"base.yml\"\n"
            "    }\n"
            "  },\n"
            "  \"files\": {\n"
            "    \"rules\": [\n"
            "      {\n"
            "        \"path\": \"/a \\\"b\\\"\\t\xC3\xA9\",\n"
            "        \"operations\": [\n"
            "          \"read\"\n"
            "        ]\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"network\": {\n"
            "    \"rules\": []\n"
            "  },\n"
            "  \"environment\": {\n"
            "    \"rules\": {\n"
            "      \"deny\": [\n"
            "        \"X\"\n"
            "      ],\n"
            "      \"set\": {}\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(PolicyWriters, JsonEscapesControlCharacters) {
  FilesystemRule rule;
  // The length is given because the text ends in a NUL, at which a plain C string would stop: ten
  // characters before it and the NUL make 11.
  rule.path = std::string("a\x01\x1f\b\f\n\r\\/\x7f\0", 11);
  std::string json;
  ASSERT_TRUE(append_json(rule, json));
  EXPECT_EQ(json, "{\n  \"path\": \"a\\u0001\\u001f\\b\\f\\n\\r\\\\/\x7f\\u0000\"\n}");

  // The byte FF occurs in no valid UTF-8 text, so the writer returns an error instead of putting
  // out broken JSON.
  rule.path = "bad\xFF";
  // Without this, the second rule would be appended after the first one's text.
  json.clear();
  auto written = append_json(rule, json);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "string is not valid UTF-8");
}

}  // namespace
}  // namespace tarn::policy::serialization
