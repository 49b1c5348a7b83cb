/*
 * Checks how a run is prepared from a policy file and a process environment: which variables reach
 * the session, which policy path is chosen, and where errors and warnings go. Most tests share a
 * fixture with a hand-built context, so the result does not depend on the machine's own
 * environment. The last test instead reads the real process environment. In each prepared
 * environment that is compared, the session ID passed in replaces the stale one from the context.
 */
#include "commands/run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace tarn::policy {
namespace {

using testing::TempDir;
using testing::write_file;

// Holds one temporary project, the context that points at it and the stream that collects
// warnings. googletest builds a new fixture for each test, so neither files nor warnings carry
// over, but several calls within one test share both.
class PrepareRunSession : public ::testing::Test {
 protected:
  PrepareRunSession() {
    context.cwd = project.path();
    context.home = "/Users/a";
    context.user = "alice";
    // The stale session ID shows that an inherited value is overwritten and not kept.
    context.environment = {{"HOME", "/Users/a"}, {"PATH", "/usr/bin"},
                           {"AWS_SECRET", "s"},  {"AWS_REGION", "eu"},
                           {"TOKEN", "t"},       {"TARN_SESSION_ID", "stale"}};
  }

  // Writes the project's default policy file and prepares a run with it.
  EnvironmentMap environment_for(const std::string& policy) {
    // `policy` is the text after the schema line, so callers pass only the sections they care
    // about.
    write_file(project / ".tarn/policy.yml", "schema_version: 1\n" + policy);
    auto prepared = prepare_run_session(context, std::nullopt, "S1", warnings);
    EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error());
    // An `ASSERT` cannot be used in a function that returns a value, so a failure is recorded and
    // an empty map returned. That map cannot pass for a real result, as the expected maps all
    // contain TARN_SESSION_ID.
    return prepared ? prepared->environment : EnvironmentMap{};
  }

  TempDir project;
  RunContext context;
  std::ostringstream warnings;
};

TEST_F(PrepareRunSession, WithoutEnvironmentSectionTheWholeEnvironmentPasses) {
  write_file(project / ".tarn/policy.yml", "schema_version: 1\n");
  auto prepared = prepare_run_session(context, std::nullopt, "S1", warnings);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->policy_path, (project / ".tarn/policy.yml").string());
  EnvironmentMap expected = context.environment;
  expected["TARN_SESSION_ID"] = "S1";
  EXPECT_EQ(prepared->environment, expected);
  EXPECT_EQ(warnings.str(), "");
}

// Once an environment section exists, a variable is inherited only if `allow` admits it; `rules:
// {}` leaves just the session ID. `set` replaces an inherited value, but `deny` also removes a
// variable that `set` names, as the TOKEN case shows. In set values `$HOME` and `$SESSION_ID` are
// expanded, while `$TARN_SESSION_ID` stays literal. `*_SECRET` beats the broader `*WS*`, `*` and
// `**`, so AWS_SECRET goes and AWS_REGION stays.
TEST_F(PrepareRunSession, EnvironmentSections) {
  struct Case {
    const char* policy;
    EnvironmentMap expected;
  };
  const Case cases[] = {
      {"environment:\n  rules: {set: {A: x}}\n", {{"A", "x"}, {"TARN_SESSION_ID", "S1"}}},
      {"environment:\n  rules: {}\n", {{"TARN_SESSION_ID", "S1"}}},
      {"environment:\n  rules: {allow: all, deny: ['AWS_*']}\n",
       {{"HOME", "/Users/a"}, {"PATH", "/usr/bin"}, {"TOKEN", "t"}, {"TARN_SESSION_ID", "S1"}}},
      {"environment:\n  rules: {allow: [HOME, PATH], set: {PATH: /opt/bin}}\n",
       {{"HOME", "/Users/a"}, {"PATH", "/opt/bin"}, {"TARN_SESSION_ID", "S1"}}},
      {"environment:\n  rules: {allow: all, deny: [TOKEN], set: {TOKEN: x}}\n",
       {{"HOME", "/Users/a"},
        {"PATH", "/usr/bin"},
        {"AWS_SECRET", "s"},
        {"AWS_REGION", "eu"},
        {"TARN_SESSION_ID", "S1"}}},
      {"environment:\n  rules: {allow: [HOME], set: {A: "
       "'$HOME/bin:$SESSION_ID:$TARN_SESSION_ID'}}\n",
       {{"HOME", "/Users/a"},
        {"A", "/Users/a/bin:S1:$TARN_SESSION_ID"},
        {"TARN_SESSION_ID", "S1"}}},
      // Equal priority (25): the deny pattern wins.
      {"environment:\n  rules: {allow: [TOKEN, 'AWS_*'], deny: ['TOKEN*']}\n",
       {{"AWS_SECRET", "s"}, {"AWS_REGION", "eu"}, {"TARN_SESSION_ID", "S1"}}},
      {"environment:\n  rules: {allow: ['*WS*', '*', '**'], deny: ['*_SECRET']}\n",
       {{"HOME", "/Users/a"},
        {"PATH", "/usr/bin"},
        {"AWS_REGION", "eu"},
        {"TOKEN", "t"},
        {"TARN_SESSION_ID", "S1"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(environment_for(c.policy), c.expected) << c.policy;
}

TEST_F(PrepareRunSession, EmptyEnvironmentSectionAnywhereInTheTree) {
  // The root policy has no environment section, yet the empty one in its dependency still blocks
  // inheritance. The relative path is resolved beside the root policy, in `.tarn`.
  write_file(project / ".tarn/dep.yml", "schema_version: 1\nenvironment:\n  rules: {}\n");
  EXPECT_EQ(environment_for("dependencies:\n  d: {path: dep.yml}\n"),
            (EnvironmentMap{{"TARN_SESSION_ID", "S1"}}));
}

TEST_F(PrepareRunSession, PolicyPathAndLoadFailures) {
  auto missing_default = prepare_run_session(context, std::nullopt, "S1", warnings);
  ASSERT_FALSE(missing_default);
  EXPECT_EQ(missing_default.error(),
            "No policy file found. Expected " + (project / ".tarn/policy.yml").string() +
                " or provide one with --policy <PATH>.\nRun `tarn init` to create a default "
                "policy.");

  // The same path is tried before and after the file exists. The default policy is absent
  // throughout, so the last call also shows that a given path does not need it.
  const std::string given = (project / "other.yml").string();
  auto missing_given = prepare_run_session(context, given, "S1", warnings);
  ASSERT_FALSE(missing_given);
  EXPECT_EQ(missing_given.error(), "Loading policy: File not found: " + given);

  write_file(project / "other.yml", "schema_version: 1\n");
  auto found = prepare_run_session(context, given, "S1", warnings);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->policy_path, given);
  EXPECT_EQ(warnings.str(), "");
}

TEST_F(PrepareRunSession, WarningsGoToTheWarningStream) {
  std::string policy = "files:\n  rules:\n";
  for (int i = 0; i < 101; ++i) policy += "    - path: src" + std::to_string(i) + "/*.rs\n";
  // The returned map is ignored, but the helper still checks that preparation succeeded despite
  // the warning.
  environment_for(policy);
  EXPECT_TRUE(warnings.str().starts_with("warning: Policy has 101 complex non-anchored patterns"))
      << warnings.str();
  EXPECT_TRUE(warnings.str().ends_with("(**/.git/**).\n"));
}

// Either a bad name or a bad value drops the entry: the bytes 0xff and 0xfe cannot occur in UTF-8.
TEST(RunContext, EnvironmentEntriesThatAreNotTextAreLeftOut) {
  ::setenv("TARN_TEST_BAD_VALUE", "\xff\xfe", 1);
  ::setenv("TARN_TEST_\xff", "x", 1);
  ::setenv("TARN_TEST_GOOD", "ok", 1);
  // The context must be built while the variables are set; they are removed before the checks so
  // that later tests do not inherit them.
  const RunContext context = RunContext::from_process();
  ::unsetenv("TARN_TEST_BAD_VALUE");
  ::unsetenv("TARN_TEST_\xff");
  ::unsetenv("TARN_TEST_GOOD");

  EXPECT_FALSE(context.environment.contains("TARN_TEST_BAD_VALUE"));
  EXPECT_FALSE(context.environment.contains("TARN_TEST_\xff"));
  EXPECT_EQ(context.environment.at("TARN_TEST_GOOD"), "ok");
}

}  // namespace
}  // namespace tarn::policy
