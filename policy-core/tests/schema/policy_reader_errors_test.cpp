/*
 * Checks the exact error text that read_policy_yaml gives for policy documents it must refuse. A
 * table holds one small YAML document per row together with the complete expected message, and a
 * single parameterized test runs over it. Each row goes through the same path: read the text,
 * require a failure, compare the printed error. Between them the rows cover syntax errors, wrong
 * types and values, unknown, duplicate and missing fields, and the checks specific to network,
 * exec, device, environment, dependency and publish entries.
 */
#include <gtest/gtest.h>

#include "schema/policy_reader.h"

namespace tarn::policy {
namespace {

// One row of the table. The fields are plain pointers, so a row has to be filled with string
// literals or other text that lives until the tests have run: gtest copies the rows, which copies
// the pointers and not the characters, and the test body reads them later. A pointer also means
// that the text ends at its first zero byte, so a document containing one cannot be written as a
// row. Rows are filled by position, which makes the order of these fields part of the table's
// format.
struct ErrorCase {
  // Serves to find the row in a failure message. It does not become part of the gtest name,
  // because the instantiation passes no name generator: the row `schema_2` runs under index 3, as
  // `Table/ReaderErrors.GivesTheExactMessage/3`. Nothing checks that the labels are unique, so a
  // repeated one would make a failure harder to place.
  const char* name;
  // Spaces and line breaks count, since the expected position is derived from them. In
  // `schema_version: 2` the key takes columns 1 to 14, the colon 15 and the space 16, so the value
  // is at column 17. The `bad_utf8` text is split into two literals on purpose: a hex escape
  // swallows all hex digits that follow, and `b` is one, so `\xa9b` in one literal would be read
  // as a single escape.
  const char* yaml;
  // A message is built from the path of the value, the complaint and the position. A wrong value
  // is reported under its own path and at its own place, as `files.rules[0].action` is. An unknown
  // or duplicate key belongs to the enclosing record's path but is placed at the key, for a
  // duplicate at the second one. A missing field is placed where the record starts. Syntax errors
  // carry no path, and a document without content has no position to give.
  const char* message;  // the whole text, position included
};

// Hands the row to the test and adds no state. gtest builds a new fixture object for every row, so
// rows can be added, removed or run alone without affecting the outcome of the others, and a
// failing row does not keep the later ones from running.
class ReaderErrors : public ::testing::TestWithParam<ErrorCase> {};

// Runs once for each row. Keywords are matched with their case, and the message depends on how far
// a value gets: for `ports`, the number 443 has the wrong type, the word `ALL` has an acceptable
// type but is not `all`, and an empty list is refused with a hint to write `ports: all`. A null is
// refused there as well, so it does not count as leaving the key out.
TEST_P(ReaderErrors, GivesTheExactMessage) {
  // The reference points to the row that gtest keeps for the running test, so nothing is copied
  // and it stays valid to the end of the body.
  const ErrorCase& c = GetParam();
  // One error comes back even when a document has several, so the order of the reader's checks is
  // part of what the rows pin down. A missing `schema_version` is reported after the sections have
  // been read: a bad action inside `files` wins over it. Among dependencies a wrong shape wins
  // over a bad name that stands earlier in the text. In a selector, combining `flag` with `option`
  // is reported before a stray `value`.
  auto policy = read_policy_yaml(c.yaml);
  // Has to stop the test: if a policy was read after all, there is no error for the next line to
  // print. The label tells which document was accepted.
  ASSERT_FALSE(policy) << c.name;
  // Compares the whole text, including the quoting. Strings appear in double quotes, while
  // numbers, booleans and field names stand in backticks. The wording also separates a wrong kind
  // from a wrong size: the quoted `"1"` is an invalid type for u32, whereas the integer -1 is an
  // invalid value. An unquoted `yes` counts as a string, and `~` is described as a unit value.
  EXPECT_EQ(policy.error().to_string(), c.message) << c.name;
}

// The rows are grouped by the part of the policy they break. gtest numbers them in this order, so
// a row put in the middle shifts the index in the test names after it, and a filter that names an
// index then picks another row. Columns count characters, not bytes: in `bad_utf8` the slash is at
// 13, the two-byte é at 14 and `b` at 15, which puts the bad byte at 16, where a byte count would
// give 17. In `host_unquoted_star` the bare `*` opens a YAML alias, so the scanner refuses it
// before any host check.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderErrors,
    ::testing::Values(
        // The document and its keys.
        ErrorCase{"empty_document", "", "missing field `schema_version`"},
        ErrorCase{"comment_only", "# nothing\n", "missing field `schema_version`"},
        ErrorCase{"top_level_list", "- 1\n",
                  "invalid type: sequence, expected struct Policy at line 1 column 1"},
        ErrorCase{"schema_2", "schema_version: 2\n",
                  "schema_version: unsupported schema version 2 (expected 1) at line 1 column 17"},
        ErrorCase{"schema_quoted", "schema_version: \"1\"\n",
                  "schema_version: invalid type: string \"1\", expected u32 at line 1 column 17"},
        ErrorCase{"schema_negative", "schema_version: -1\n",
                  "schema_version: invalid value: integer `-1`, expected u32 at line 1 column 17"},
        ErrorCase{"schema_huge", "schema_version: 99999999999999999999999\n",
                  "schema_version: invalid value: integer `99999999999999999999999`, expected u32 "
                  "at line 1 column 17"},
        ErrorCase{
            "schema_float", "schema_version: 1.0\n",
            "schema_version: invalid type: floating point `1.0`, expected u32 at line 1 column 17"},
        ErrorCase{"schema_bool", "schema_version: true\n",
                  "schema_version: invalid type: boolean `true`, expected u32 at line 1 column 17"},
        ErrorCase{"schema_null", "schema_version: ~\n",
                  "schema_version: invalid type: unit value, expected u32 at line 1 column 17"},
        ErrorCase{"yes_is_string", "schema_version: yes\n",
                  "schema_version: invalid type: string \"yes\", expected u32 at line 1 column 17"},
        ErrorCase{"missing_schema_after_sections",
                  "files:\n  rules:\n    - path: /a\n      action: maybe\n",
                  "files.rules[0].action: unknown variant `maybe`, expected `allow` or `deny` at "
                  "line 4 column 15"},
        ErrorCase{"missing_schema_reported_last", "files:\n  rules: []\n",
                  "missing field `schema_version` at line 1 column 1"},
        ErrorCase{
            "unknown_top_key", "schema_version: 1\nversion: 2\n",
            "unknown field `version`, expected one of `schema_version`, `publish`, `dependencies`, "
            "`files`, `network`, `exec`, `environment`, `io_devices` at line 2 column 1"},
        ErrorCase{"duplicate_top_key", "schema_version: 1\nschema_version: 1\n",
                  "duplicate field `schema_version` at line 2 column 1"},
        ErrorCase{"unknown_section_key", "schema_version: 1\nfiles:\n  rule: []\n",
                  "files: unknown field `rule`, expected `rules` at line 3 column 3"},
        ErrorCase{"empty_section", "schema_version: 1\nfiles: {}\n",
                  "files: missing field `rules` at line 2 column 8"},
        ErrorCase{"section_scalar", "schema_version: 1\nnetwork: 5\n",
                  "network: invalid type: integer `5`, expected struct NetworkPolicy at line 2 "
                  "column 10"},
        ErrorCase{"rules_not_list", "schema_version: 1\nexec:\n  rules: {}\n",
                  "exec.rules: invalid type: map, expected a sequence at line 3 column 10"},
        ErrorCase{"duplicate_action",
                  "schema_version: 1\nfiles:\n  rules:\n    - path: /a\n      action: allow\n      "
                  "action: deny\n",
                  "files.rules[0]: duplicate field `action` at line 6 column 7"},
        ErrorCase{"missing_path", "schema_version: 1\nfiles:\n  rules:\n    - action: deny\n",
                  "files.rules[0]: missing field `path` at line 4 column 7"},
        ErrorCase{"operation_upper",
                  "schema_version: 1\nfiles:\n  rules:\n    - path: /a\n      operations: [READ]\n",
                  "files.rules[0].operations[0]: unknown variant `READ`, expected one of `read`, "
                  "`write`, `create`, `delete`, `rename` at line 5 column 20"},
        ErrorCase{
            "precedence_range",
            "schema_version: 1\nfiles:\n  rules:\n    - path: /a\n      precedence: 2147483648\n",
            "files.rules[0].precedence: invalid value: integer `2147483648`, expected i32 at line "
            "5 column 19"},
        ErrorCase{"action_sequence",
                  "schema_version: 1\nfiles:\n  rules:\n    - path: /a\n      action: [allow]\n",
                  "files.rules[0].action: invalid type: sequence, expected enum Action at line 5 "
                  "column 15"},
        // Network rules.
        ErrorCase{
            "ports_single_number",
            "schema_version: 1\nnetwork:\n  rules:\n    - host: example.com\n      ports: 443\n",
            "network.rules[0].ports: invalid type: integer `443`, expected \"all\" or a list of "
            "port numbers at line 5 column 14"},
        ErrorCase{
            "ports_empty",
            "schema_version: 1\nnetwork:\n  rules:\n    - host: example.com\n      ports: []\n",
            "network.rules[0].ports: port list cannot be empty; use 'ports: all' to match all "
            "ports at line 5 column 14"},
        ErrorCase{
            "ports_ALL",
            "schema_version: 1\nnetwork:\n  rules:\n    - host: example.com\n      ports: ALL\n",
            "network.rules[0].ports: expected \"all\" or a list, got \"ALL\" at line 5 column 14"},
        ErrorCase{
            "ports_null",
            "schema_version: 1\nnetwork:\n  rules:\n    - host: example.com\n      ports: ~\n",
            "network.rules[0].ports: invalid type: unit value, expected \"all\" or a list of port "
            "numbers at line 5 column 14"},
        ErrorCase{"port_out_of_range",
                  "schema_version: 1\nnetwork:\n  rules:\n    - host: example.com\n      ports: "
                  "[80, 65536]\n",
                  "network.rules[0].ports[1]: invalid value: integer `65536`, expected u16 at line "
                  "5 column 19"},
        ErrorCase{"port_quoted",
                  "schema_version: 1\nnetwork:\n  rules:\n    - host: example.com\n      ports: "
                  "[\"80\"]\n",
                  "network.rules[0].ports[0]: invalid type: string \"80\", expected u16 at line 5 "
                  "column 15"},
        ErrorCase{"transports_list",
                  "schema_version: 1\nnetwork:\n  rules:\n    - host: example.com\n      "
                  "transports: [tcp]\n",
                  "network.rules[0].transports: invalid type: sequence, expected enum Transport at "
                  "line 5 column 19"},
        ErrorCase{"direction_unknown",
                  "schema_version: 1\nnetwork:\n  rules:\n    - host: example.com\n      "
                  "direction: both\n",
                  "network.rules[0].direction: unknown variant `both`, expected `inbound` or "
                  "`outbound` at line 5 column 18"},
        ErrorCase{"host_url",
                  "schema_version: 1\nnetwork:\n  rules:\n    - host: https://example.com\n",
                  "network.rules[0].host: expected hostname, not URL at line 4 column 13"},
        ErrorCase{"host_list", "schema_version: 1\nnetwork:\n  rules:\n    - host: [a]\n",
                  "network.rules[0].host: invalid type: sequence, expected a hostname, IP address, "
                  "or CIDR pattern at line 4 column 13"},
        ErrorCase{"host_missing", "schema_version: 1\nnetwork:\n  rules:\n    - ports: all\n",
                  "network.rules[0]: missing field `host` at line 4 column 7"},
        ErrorCase{"host_unquoted_star",
                  "schema_version: 1\nnetwork:\n  rules:\n    - host: *.example.com\n",
                  "did not find expected alphabetic or numeric character while scanning an alias "
                  "at line 4 column 14"},
        // Exec rules and argument selectors.
        ErrorCase{"subcommand_empty",
                  "schema_version: 1\nexec:\n  rules:\n    - path: /usr/bin/git\n      subcommand: "
                  "\"\"\n",
                  "exec.rules[0].subcommand: subcommand cannot be empty at line 5 column 19"},
        ErrorCase{
            "subcommand_slash",
            "schema_version: 1\nexec:\n  rules:\n    - path: /usr/bin/git\n      subcommand: "
            "a/b;c\n",
            "exec.rules[0].subcommand: invalid character '/' in subcommand at line 5 column 19"},
        ErrorCase{"selector_flag_value",
                  "schema_version: 1\nexec:\n  rules:\n    - path: /bin/x\n      args: [{flag: -v, "
                  "value: x}]\n",
                  "exec.rules[0].args[0]: flag selector does not accept 'value' or 'index' fields "
                  "at line 5 column 14"},
        ErrorCase{"selector_flag_option",
                  "schema_version: 1\nexec:\n  rules:\n    - path: /bin/x\n      args: [{flag: -v, "
                  "option: -o, value: x}]\n",
                  "exec.rules[0].args[0]: cannot combine flag, option, and positional in same "
                  "selector at line 5 column 14"},
        ErrorCase{"selector_option_positional",
                  "schema_version: 1\nexec:\n  rules:\n    - path: /bin/x\n      args: [{option: "
                  "-o, positional: p}]\n",
                  "exec.rules[0].args[0]: cannot combine flag, option, and positional in same "
                  "selector at line 5 column 14"},
        ErrorCase{"selector_option_index",
                  "schema_version: 1\nexec:\n  rules:\n    - path: /bin/x\n      args: [{option: "
                  "-o, index: 1}]\n",
                  "exec.rules[0].args[0]: option selector does not accept 'index' field at line 5 "
                  "column 14"},
        ErrorCase{"selector_positional_value",
                  "schema_version: 1\nexec:\n  rules:\n    - path: /bin/x\n      args: "
                  "[{positional: p, value: v}]\n",
                  "exec.rules[0].args[0]: positional selector does not accept 'value' field at "
                  "line 5 column 14"},
        ErrorCase{
            "selector_flag_dash",
            "schema_version: 1\nexec:\n  rules:\n    - path: /bin/x\n      args: [{flag: v}]\n",
            "exec.rules[0].args[0]: flag 'v' must start with '-' at line 5 column 14"},
        ErrorCase{"selector_option_dash",
                  "schema_version: 1\nexec:\n  rules:\n    - path: /bin/x\n      args: [{option: "
                  "\"\"}]\n",
                  "exec.rules[0].args[0]: option '' must start with '-' at line 5 column 14"},
        ErrorCase{
            "selector_empty_record",
            "schema_version: 1\nexec:\n  rules:\n    - path: /bin/x\n      args: [{}]\n",
            "exec.rules[0].args[0]: expected one of: flag, option, positional at line 5 column 14"},
        ErrorCase{"selector_ANY",
                  "schema_version: 1\nexec:\n  rules:\n    - path: /bin/x\n      args: [ANY]\n",
                  "exec.rules[0].args[0]: unknown string selector: \"ANY\", expected one of: any, "
                  "any_flag, any_option, any_positional at line 5 column 14"},
        ErrorCase{"selector_number",
                  "schema_version: 1\nexec:\n  rules:\n    - path: /bin/x\n      args: [5]\n",
                  "exec.rules[0].args[0]: invalid type: integer `5`, expected \"any\", "
                  "\"any_flag\", \"any_option\", \"any_positional\", or a map with "
                  "flag/option/positional at line 5 column 14"},
        ErrorCase{
            "selector_unknown_key",
            "schema_version: 1\nexec:\n  rules:\n    - path: /bin/x\n      args: [{flags: -v}]\n",
            "exec.rules[0].args[0]: unknown field `flags`, expected one of `flag`, `option`, "
            "`value`, `positional`, `index` at line 5 column 15"},
        ErrorCase{"selector_negative_index",
                  "schema_version: 1\nexec:\n  rules:\n    - path: /bin/x\n      args: "
                  "[{positional: p, index: -1}]\n",
                  "exec.rules[0].args[0].index: invalid value: integer `-1`, expected u64 at line "
                  "5 column 37"},
        // I/O devices and environment.
        ErrorCase{"class_empty", "schema_version: 1\nio_devices:\n  rules:\n    - class: \"\"\n",
                  "io_devices.rules[0].class: io_device class pattern cannot be empty at line 4 "
                  "column 14"},
        ErrorCase{"allow_other_string",
                  "schema_version: 1\nenvironment:\n  rules:\n    allow: everything\n",
                  "environment.rules.allow: expected \"all\" or a list, got \"everything\" at line "
                  "4 column 12"},
        ErrorCase{"allow_number", "schema_version: 1\nenvironment:\n  rules:\n    allow: 5\n",
                  "environment.rules.allow: invalid type: integer `5`, expected \"all\" or a list "
                  "of environment variable names at line 4 column 12"},
        ErrorCase{"environment_rules_list", "schema_version: 1\nenvironment:\n  rules: []\n",
                  "environment.rules: invalid type: sequence, expected struct EnvironmentRules at "
                  "line 3 column 10"},
        // Dependencies.
        ErrorCase{"dependency_float", "schema_version: 1\ndependencies:\n  base: 1.0\n",
                  "dependencies.base: data did not match any variant of untagged enum Dependency "
                  "at line 3 column 9"},
        ErrorCase{"dependency_path_and_version",
                  "schema_version: 1\ndependencies:\n  base: {path: a.yml, version: ^1}\n",
                  "dependencies.base: data did not match any variant of untagged enum Dependency "
                  "at line 3 column 9"},
        ErrorCase{"dependency_empty_path", "schema_version: 1\ndependencies:\n  x: {path: \"\"}\n",
                  "dependencies.x: local dependency 'x' has empty path at line 3 column 6"},
        ErrorCase{
            "dependency_bad_name", "schema_version: 1\ndependencies:\n  My-Policy: ^1.0\n",
            "dependencies.My-Policy: invalid publish name 'My-Policy': must be lowercase "
            "alphanumeric with hyphens, optionally namespaced (author/name) at line 3 column 14"},
        ErrorCase{"dependency_first_name_reported",
                  "schema_version: 1\ndependencies:\n  zed: \"not a version\"\n  Bad: ^1.0\n",
                  "dependencies.Bad: invalid publish name 'Bad': must be lowercase alphanumeric "
                  "with hyphens, optionally namespaced (author/name) at line 4 column 8"},
        ErrorCase{"dependency_bad_requirement",
                  "schema_version: 1\ndependencies:\n  base: \">=x\"\n",
                  "dependencies.base: invalid version requirement '>=x': unexpected character 'x' "
                  "while parsing major version number at line 3 column 9"},
        ErrorCase{"dependency_shape_error_wins",
                  "schema_version: 1\ndependencies:\n  Bad: ^1.0\n  good: true\n",
                  "dependencies.good: data did not match any variant of untagged enum Dependency "
                  "at line 4 column 9"},
        ErrorCase{"dependencies_list", "schema_version: 1\ndependencies: [a]\n",
                  "dependencies: invalid type: sequence, expected a map at line 2 column 15"},
        // Publish block.
        ErrorCase{"publish_missing_version", "schema_version: 1\npublish:\n  name: tools\n",
                  "publish: missing field `version` at line 3 column 3"},
        ErrorCase{
            "publish_bad_name",
            "schema_version: 1\npublish:\n  name: alpha/tools/extra\n  version: 1.0.0\n",
            "publish.name: invalid publish name 'alpha/tools/extra': must be lowercase "
            "alphanumeric with hyphens, optionally namespaced (author/name) at line 3 column 9"},
        ErrorCase{"publish_ftp",
                  "schema_version: 1\npublish:\n  name: t\n  version: 1.0.0\n  homepage: "
                  "ftp://example.com\n",
                  "publish.homepage: invalid URL 'ftp://example.com': must be an HTTP or HTTPS URL "
                  "at line 5 column 13"},
        ErrorCase{"publish_upper_scheme",
                  "schema_version: 1\npublish:\n  name: t\n  version: 1.0.0\n  repository: "
                  "HTTPS://example.com\n",
                  "publish.repository: invalid URL 'HTTPS://example.com': must be an HTTP or HTTPS "
                  "URL at line 5 column 15"},
        ErrorCase{"publish_bad_version", "schema_version: 1\npublish:\n  name: t\n  version: v1\n",
                  "publish.version: invalid version requirement 'v1': unexpected character 'v' "
                  "while parsing major version number at line 4 column 12"},
        // YAML syntax.
        ErrorCase{"two_documents", "schema_version: 1\n---\nschema_version: 1\n",
                  "deserializing from YAML containing more than one document is not supported at "
                  "line 2 column 1"},
        ErrorCase{"unknown_anchor", "schema_version: *one\n",
                  "unknown anchor one at line 1 column 17"},
        ErrorCase{"bad_indentation", "schema_version: 1\n files: x\n",
                  "mapping values are not allowed in this context at line 2 column 7"},
        // Bad UTF-8 is placed where it is, characters counted as such.
        ErrorCase{"bad_utf8",
                  "schema_version: 1\nfiles:\n  rules:\n    - path: /\xc3\xa9"
                  "b\xff\n",
                  "invalid leading UTF-8 octet at line 4 column 16"}));

}  // namespace
}  // namespace tarn::policy
