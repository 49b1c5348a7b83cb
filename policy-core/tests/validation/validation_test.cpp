/*
 * Checks the rules applied to a parsed policy: warnings about many complex patterns, the limits on
 * dependency policies, the conditions for publishing and the form of policy names. Most inputs are
 * YAML run through the real parser by parse(), and the errors are turned into strings by texts()
 * so that wording and order are compared together. The warning tests build their policies
 * directly.
 */
#include "validation/validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parser/parser.h"

namespace tarn::policy {
namespace {

// A parse error is recorded as a test failure and an empty Policy is returned, so the caller runs
// on without dereferencing a missing value.
Policy parse(const std::string& yaml) {
  auto policy = parse_policy(yaml);
  EXPECT_TRUE(policy) << (policy ? "" : policy.error().to_string());
  return policy ? *policy : Policy{};
}

std::vector<std::string> texts(const std::vector<ValidationError>& errors) {
  std::vector<std::string> out;
  for (const ValidationError& e : errors) out.push_back(e.to_string());
  return out;
}

TEST(ComplexPattern, Classification) {
  for (const char* simple :
       {"node_modules", "**/node_modules", "build/**", "**/.git/**", "*.log", "logs/**/app/x", "x",
        "*.", "node_modules/", "a//**", "/abs/*.rs", "~/x/*.rs"}) {
    EXPECT_FALSE(is_complex_non_anchored_pattern(simple)) << simple;
  }
  // A relative path with a slash is complex even without a wildcard ("a/b"), as are a wildcard
  // inside the extension ("*.l?g") and the empty pattern.
  for (const char* complex :
       {"src/*.rs", "a/b", "**/*.log", "*", "**", "*.l?g", "./x", "", "*.log/**", "a/*/b"}) {
    EXPECT_TRUE(is_complex_non_anchored_pattern(complex)) << complex;
  }
}

// Builds a policy with the given numbers of file rules. The simple ones come first, so the
// examples in a warning must be picked by kind and not by position.
Policy with_file_paths(std::size_t complex, std::size_t simple) {
  Policy policy;
  policy.files.emplace();
  auto add = [&](std::string path) {
    FilesystemRule rule;
    rule.path = std::move(path);
    policy.files->rules.push_back(rule);
  };
  // Anchored at the root, so these do not count towards the threshold.
  for (std::size_t i = 0; i < simple; ++i) add("/abs/" + std::to_string(i));
  for (std::size_t i = 0; i < complex; ++i) add("src" + std::to_string(i) + "/*.rs");
  return policy;
}

TEST(GetWarnings, ThresholdIsExceededOnlyAbove100) {
  EXPECT_TRUE(get_warnings(Policy{}).empty());
  // 105 rules but exactly 100 complex ones, which is still within the limit.
  EXPECT_TRUE(get_warnings(with_file_paths(100, 5)).empty());

  // One more complex rule crosses the limit. The count is 101 and not 106, and the examples are
  // the first three complex paths in rule order.
  const auto warnings = get_warnings(with_file_paths(101, 5));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].count, 101u);
  EXPECT_EQ(warnings[0].to_string(),
            "Policy has 101 complex non-anchored patterns (threshold: 100). These patterns "
            "require linear scan and may impact performance. Examples: src0/*.rs, src1/*.rs, "
            "src2/*.rs. Consider using extension patterns (*.log) or trigger patterns "
            "(**/.git/**).");
}

TEST(ValidateDependencyPolicy, ReportsEveryViolationInOrder) {
  // files.rules[1] breaks two rules at once, and exec.rules[0] likewise, which shows that checking
  // goes on after the first error in a rule.
  const Policy policy = parse(R"(schema_version: 1
files:
  rules:
    - path: /ok
    - path: /secret
      action: deny
      precedence: 90
    - path: "**"
network:
  rules:
    - host: "*"
    - host: "**"
    - host: 10.0.0.0/8
exec:
  rules:
    - path: /**
      action: deny
io_devices:
  rules:
    - class: "*"
      precedence: 1
environment:
  rules:
    allow: all
    deny: [TOKEN]
)");
  auto result = validate_dependency_policy(policy);
  ASSERT_FALSE(result);
  EXPECT_EQ(texts(result.error()),
            (std::vector<std::string>{
                "Dependency policies cannot use 'action: deny' (found in files.rules[1])",
                "Dependency policies cannot set 'precedence' (found in files.rules[1])",
                "Dependency policies cannot use catch-all pattern '**' in files.rules[2]",
                "Dependency policies cannot use catch-all pattern '*' in network.rules[0]",
                "Dependency policies cannot use 'action: deny' (found in exec.rules[0])",
                "Dependency policies cannot use catch-all pattern '/**' in exec.rules[0]",
                "Dependency policies cannot set 'precedence' (found in io_devices.rules[0])",
                "Dependency policies cannot use catch-all pattern '*' in io_devices.rules[0]",
                "Dependency policies cannot use 'environment.deny'",
                "Dependency policies cannot use 'environment.allow: all' (catches all variables)",
            }));
}

TEST(ValidateDependencyPolicy, GrantsAreAcceptable) {
  // An empty deny list counts as no deny. A list containing '*' and all is accepted, whereas the
  // scalar "allow: all" is refused in the test above.
  for (const char* environment : {"{deny: []}", "{allow: ['*', all], set: {A: b}}", "{}"}) {
    const Policy policy = parse(std::string("schema_version: 1\nfiles:\n  rules:\n    - path: "
                                            "/usr/**\nenvironment:\n  rules: ") +
                                environment + "\n");
    EXPECT_TRUE(validate_dependency_policy(policy)) << environment;
  }
  const Policy one_deny = parse("schema_version: 1\nenvironment:\n  rules: {deny: [A]}\n");
  EXPECT_FALSE(validate_dependency_policy(one_deny));
}

TEST(ValidateForPublish, NeedsPublishBlockAndNoLocalEntries) {
  auto no_block = validate_for_publish(Policy{});
  ASSERT_FALSE(no_block);
  // Without a publish block there is no name to quote, hence the empty quotes.
  EXPECT_EQ(texts(no_block.error()),
            (std::vector<std::string>{"Invalid publish name '': Policy must have 'publish' block "
                                      "to be published"}));

  const Policy local = parse(R"(schema_version: 1
publish: {name: alice/tools, version: 1.0.0}
dependencies:
  a: {path: a.yml}
  b: {path: b.yml}
  c: ^1.0
)");
  auto with_local = validate_for_publish(local);
  ASSERT_FALSE(with_local);
  // Two local dependencies give a single error, not one for each.
  EXPECT_EQ(texts(with_local.error()),
            (std::vector<std::string>{"Policy with 'local' entries cannot be published"}));

  EXPECT_TRUE(validate_for_publish(
      parse("schema_version: 1\npublish: {name: alice/tools, version: 1.0.0}\n")));
}

TEST(PolicyName, Expression) {
  // The part after the slash may start with a digit, as in "a/0"; the part before it may not.
  for (const char* good : {"alice/tools", "a/0", "a-1/b-c"})
    EXPECT_TRUE(is_valid_policy_name(good));
  // The last entry ends in a newline, which must count as a character of the name and not be
  // skipped at the end of the match.
  for (const char* bad :
       {"Alice/tools", "tools", "alice/", "1alice/tools", "alice/-x", "a/b/c", "alice/tools\n"}) {
    EXPECT_FALSE(is_valid_policy_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarn::policy
