/*
 * Runs the check command on policies written to temporary directories and compares exit status,
 * verdict and messages. A check first loads the policy with its dependencies; if that succeeds and
 * the run is online, it asks the registry whether the required versions were yanked, then prints a
 * verdict that counts dependencies and warnings. Most tests answer that question from an in-memory
 * Registry that records what was asked, so they can also prove that nothing was. Two tests pass
 * the real lookup instead. Registry dependencies load without a network where a local file
 * publishes the same name.
 */
#include "commands/check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/command_output.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/test_registry.h"

namespace tarn::policy::commands {
namespace {

namespace fs = std::filesystem;
using testing::capture;
using testing::CommandOutput;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The in-memory lookup does not connect to this address; it checks that the command hands it on
// unchanged.
constexpr std::string_view kRegistry = "http://127.0.0.1:9";

// Registry answers by "name@version"; records what was asked.
struct Registry {
  // A key that is not in the map stands for an unreachable registry, not for an unknown version.
  std::map<std::string, VersionYankState> versions;
  // Kept in call order, failed questions included.
  std::vector<std::string> asked;

  // The returned function holds a pointer to this object, so the Registry must outlive it and must
  // not be moved while it is in use.
  VersionMetadataLookup lookup() {
    return [this](std::string_view registry, std::string_view name,
                  std::string_view version) -> tl::expected<VersionYankState, std::string> {
      EXPECT_EQ(registry, kRegistry);
      const std::string key = std::string(name) + "@" + std::string(version);
      // Recorded before the search, so that a question without an answer still shows up in asked.
      asked.push_back(key);
      auto found = versions.find(key);
      if (found == versions.end()) return tl::unexpected(std::string("connection refused"));
      return found->second;
    };
  }
};

// Takes the registry by reference so that the caller can read asked after the run.
CommandOutput check(const fs::path& path, bool offline, bool verbose, Registry& registry) {
  return capture([&](auto& out, auto& err) {
    return check_policy_with_config(path.string(), offline, verbose, kRegistry, out, err,
                                    registry.lookup());
  });
}

// Builds rule lines indented to sit under "files: rules:", numbered from zero: a count of 3 gives
// src/x0, src/x1 and src/x2.
std::string complex_patterns(int count) {
  std::string rules;
  for (int i = 0; i < count; ++i) rules += "    - path: src/x" + std::to_string(i) + "\n";
  return rules;
}

// Verdicts of loadable policies: (policy, local dependency files, verbose) to the output.
struct VerdictCase {
  const char* name;
  std::string policy;
  // Name and content of files written next to the policy, where its relative dependency paths find
  // them.
  std::vector<std::pair<const char*, const char*>> files;
  bool verbose;
  const char* out;
  std::string err;
};

class CheckVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(CheckVerdict, PrintsTheVerdict) {
  const VerdictCase& c = GetParam();
  TempDir dir;
  write_file(dir / "policy.yml", c.policy);
  for (const auto& [name, content] : c.files) write_file(dir / name, content);
  Registry registry;
  // Runs online on purpose: the empty asked below then shows that local dependencies raise no
  // registry question, rather than that offline mode held it back.
  const CommandOutput run = check(dir / "policy.yml", false, c.verbose, registry);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
  EXPECT_TRUE(registry.asked.empty());
}

// A small valid policy for local dependencies; its single rule raises no warning, so the
// dependency rows can expect an empty err.
const char* const kBase = "schema_version: 1\nfiles:\n  rules:\n    - path: /usr/share/**\n";

// A clean policy prints a verdict only when verbose, but a warning brings the line out anyway. The
// last row uses 101 patterns, one over the threshold of 100, and the message quotes the first
// three. Two rows differ just in the singular and plural of "dependency". The lambda turns the
// name field into the test name, so names must be unique and hold no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckVerdict,
    ::testing::Values(
        VerdictCase{"Quiet", "schema_version: 1\n", {}, false, "", ""},
        VerdictCase{"Verbose", "schema_version: 1\n", {}, true, "✓ policy.yml is valid\n", ""},
        VerdictCase{"TwoDependencies",
                    "schema_version: 1\ndependencies:\n  a: {path: a.yml}\n  b: {path: b.yml}\n",
                    {{"a.yml", kBase}, {"b.yml", kBase}},
                    true,
                    "✓ policy.yml is valid (2 dependencies checked)\n",
                    ""},
        VerdictCase{"OneDependency",
                    "schema_version: 1\ndependencies:\n  a: {path: a.yml}\n",
                    {{"a.yml", kBase}},
                    true,
                    "✓ policy.yml is valid (1 dependency checked)\n",
                    ""},
        VerdictCase{"WarningWithoutVerbose",
                    "schema_version: 1\nfiles:\n  rules:\n" + complex_patterns(101),
                    {},
                    false,
                    "✓ policy.yml is valid (1 warning)\n",
                    "warning: policy.yml: Policy has 101 complex non-anchored patterns "
                    "(threshold: 100). These patterns require linear scan and may impact "
                    "performance. Examples: src/x0, src/x1, src/x2. Consider using extension "
                    "patterns (*.log) or trigger patterns (**/.git/**).\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckPolicy, MissingLocalDependencyIsAnError) {
  TempDir dir;
  write_file(dir / "proj/policy.yml",
             "schema_version: 1\ndependencies:\n  base: {path: ../base/policy.yml}\n");
  Registry registry;
  const CommandOutput run = check(dir / "proj/policy.yml", false, true, registry);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // The dependency path is joined to the policy's directory and reported without folding the "..",
  // hence proj/../base.
  EXPECT_EQ(run.err, "✗ policy.yml has errors:\n  - File not found: " +
                         (dir / "proj/../base/policy.yml").string() + "\n");
}

TEST(CheckPolicy, UnreadablePolicyGivesOnlyTheTwoLines) {
  TempDir dir;
  // A number where the network section belongs makes the load itself fail.
  write_file(dir / "policy.yml", "schema_version: 1\nnetwork: 3\n");
  Registry registry;
  const CommandOutput run = check(dir / "policy.yml", false, true, registry);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("✗ policy.yml has errors:\n  - ")) << run.err;
  // Two newlines mean the heading and a single error, with no verdict or further findings after
  // them.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2);

  const CommandOutput missing = check(dir / "none.yml", false, false, registry);
  EXPECT_EQ(missing.err, "✗ none.yml has errors:\n  - No such file or directory\n");
}

// Offline, a registry dependency must come from the user's store: one that is not there makes
// the policy unusable without the network, and the check says so without asking the registry.
TEST(CheckPolicy, OfflineRegistryDependencyMissingFromTheStoreIsAnError) {
  TempDir home;
  // An empty home directory gives an empty store, whatever the user running the tests has
  // installed. The variable is declared after home, so it is restored before that directory is
  // removed.
  ScopedEnv env("HOME", home.path().string());
  TempDir dir;
  write_file(dir / "policy.yml",
             "schema_version: 1\ndependencies:\n  acme/remote: ^1.0.0\n  a: {path: a.yml}\n");
  // This dependency is in order, so the first error can only come from acme/remote.
  write_file(dir / "a.yml", kBase);
  Registry registry;
  const CommandOutput run = check(dir / "policy.yml", true, true, registry);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("✗ policy.yml has errors:\n  - Registry dependencies: "))
      << run.err;
  EXPECT_NE(run.err.find("acme/remote"), std::string::npos) << run.err;
  EXPECT_TRUE(registry.asked.empty());

  // A broken local dependency is still reported as the loader names it.
  fs::remove(dir / "a.yml");
  // Now both dependencies are broken, so the test searches for the file message instead of pinning
  // the whole text.
  const CommandOutput missing = check(dir / "policy.yml", true, true, registry);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("File not found: "), std::string::npos) << missing.err;
}

TEST(CheckPolicy, OnlineRegistryDependencyThatCannotBeLoadedIsAnError) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  TempDir dir;
  write_file(dir / "policy.yml", "schema_version: 1\ndependencies:\n  acme/remote: ^1.0.0\n");
  Registry registry;
  // Being online makes no difference to the verdict: a registry dependency that does not load ends
  // in the same error as offline.
  const CommandOutput run = check(dir / "policy.yml", false, false, registry);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("✗ policy.yml has errors:\n  - Registry dependencies: "))
      << run.err;
  EXPECT_TRUE(registry.asked.empty());  // no yank check after an error
}

// A registry dependency named like a local file's publish name is that file, so the check
// loads and then asks the registry whether the version was yanked.
class CheckYanked : public ::testing::Test {
 protected:
  // Each of the two registry requirements is met by a local file with that publish name. The
  // policy has four entries, but the verdict counts two dependencies.
  void SetUp() override {
    write_file(dir_ / "base.yml",
               "schema_version: 1\npublish: {name: acme/base, version: 1.0.0}\n");
    write_file(dir_ / "policy.yml",
               "schema_version: 1\ndependencies:\n  acme/base: ^1.0.0\n  acme/tools: \">=2.1\"\n"
               "  local: {path: base.yml}\n  more: {path: tools.yml}\n");
    write_file(dir_ / "tools.yml",
               "schema_version: 1\npublish: {name: acme/tools, version: 2.1.0}\n");
  }
  TempDir dir_;
  Registry registry_;
};

TEST_F(CheckYanked, YankedVersionCountsAsAWarning) {
  registry_.versions["acme/base@1.0.0"] = {"1.0.0", true, "bad rules"};
  // The question carries the version from the requirement, so ">=2.1" asks for 2.1, while the
  // answer may name the full version. Not being yanked, it adds no output.
  registry_.versions["acme/tools@2.1"] = {"2.1.0", false, std::nullopt};
  const CommandOutput run = check(dir_ / "policy.yml", false, false, registry_);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(registry_.asked, (std::vector<std::string>{"acme/base@1.0.0", "acme/tools@2.1"}));
  EXPECT_EQ(run.err,
            "⚠ WARNING: acme/base@1.0.0 has been yanked\n  Reason: bad rules\n"
            "  Consider upgrading to a newer version.\n");
  EXPECT_EQ(run.out, "✓ policy.yml is valid (2 dependencies checked, 1 warning)\n");
}

TEST_F(CheckYanked, YankWithoutReasonAndUnreachableRegistry) {
  // With no answer for acme/base, that lookup fails and is passed over without a message or a
  // warning. The warning for acme/tools shows the version in the answer, 2.1.3, not the 2.1 that
  // was asked for.
  registry_.versions["acme/tools@2.1"] = {"2.1.3", true, std::nullopt};
  const CommandOutput run = check(dir_ / "policy.yml", false, false, registry_);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err,
            "⚠ WARNING: acme/tools@2.1.3 has been yanked\n"
            "  Consider upgrading to a newer version.\n");
  EXPECT_EQ(run.out, "✓ policy.yml is valid (2 dependencies checked, 1 warning)\n");
}

// A registry's reason and version are shown with their control characters replaced.
TEST_F(CheckYanked, RegistryTextCannotReachTheTerminalRaw) {
  // The escape, bell and newline characters each become one U+FFFD, while printable text such as
  // "[2J" stays. Replacing the newline keeps a reason from adding lines that look like the
  // command's own.
  registry_.versions["acme/base@1.0.0"] = {"1.0.0\x1b[2J", true, "bad\x1b]0;x\x07 rules\nline"};
  const CommandOutput run = check(dir_ / "policy.yml", false, false, registry_);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err,
            "⚠ WARNING: acme/base@1.0.0\uFFFD[2J has been yanked\n"
            "  Reason: bad\uFFFD]0;x\uFFFD rules\uFFFDline\n"
            "  Consider upgrading to a newer version.\n");
}

TEST_F(CheckYanked, OfflineSkipsTheYankCheck) {
  // The yanked answer is ready, so a silent run proves that the question was not put.
  registry_.versions["acme/base@1.0.0"] = {"1.0.0", true, "bad rules"};
  const CommandOutput run = check(dir_ / "policy.yml", true, false, registry_);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(registry_.asked.empty());
}

// The same through the registry client, against a registry served on 127.0.0.1.
TEST(CheckPolicyIntegrationTest, YankedVersionFromTheRegistry) {
  testing::TestRegistry registry;
  registry.publish("acme/base", "1.0.0", "schema_version: 1\n");
  registry.yank("acme/base", "1.0.0", true, "bad rules");
  TempDir dir;
  // The local file again satisfies acme/base, so loading does not depend on the store and the
  // registry is needed just for the yank answer.
  write_file(dir / "policy.yml",
             "schema_version: 1\ndependencies:\n  acme/base: ^1.0.0\n  local: {path: base.yml}\n");
  write_file(dir / "base.yml", "schema_version: 1\npublish: {name: acme/base, version: 1.0.0}\n");
  const CommandOutput run = capture([&](auto& out, auto& err) {
    return check_policy_with_config((dir / "policy.yml").string(), false, false, registry.url(),
                                    out, err, registry_version_lookup());
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err,
            "⚠ WARNING: acme/base@1.0.0 has been yanked\n  Reason: bad rules\n"
            "  Consider upgrading to a newer version.\n");
  EXPECT_EQ(run.out, "✓ policy.yml is valid (1 dependency checked, 1 warning)\n");

  // An unreachable registry is no error.
  const CommandOutput offline_registry = capture([&](auto& out, auto& err) {
    return check_policy_with_config((dir / "policy.yml").string(), false, false,
                                    "http://127.0.0.1:9", out, err, registry_version_lookup());
  });
  EXPECT_EQ(offline_registry.status, 0);
  // Nothing is printed about the failed lookup, so a missing yank warning does not prove that the
  // registry was reached.
  EXPECT_EQ(offline_registry.err, "");
}

TEST(CheckPolicy, RequirementOperatorsAreStrippedToTheVersion) {
  TempDir dir;
  std::string deps;
  std::string files;
  // Operators and surrounding spaces are dropped and the rest is asked for as it stands: "^1.2.0"
  // gives 1.2.0, "~ 2.0 " gives 2.0 and "<4" gives 4. A bare 1.5 is unchanged.
  const std::vector<std::pair<std::string, std::string>> requirements = {
      {"a", "^1.2.0"}, {"b", ">=1.0"}, {"c", "~ 2.0 "}, {"d", "=3"}, {"e", "<4"}, {"f", "1.5"}};
  for (const auto& [name, requirement] : requirements) {
    // The quotes matter: in YAML an unquoted leading ">" would start a block scalar, and trailing
    // spaces would be lost.
    deps += "  acme/" + name + ": \"" + requirement + "\"\n";
    // Pairs each requirement with a local file that publishes the same name, so that the policy
    // loads and the yank questions are reached.
    deps += "  l" + name + ": {path: " + name + ".yml}\n";
    write_file(dir / (name + ".yml"),
               "schema_version: 1\npublish: {name: acme/" + name + ", version: 1.0.0}\n");
  }
  write_file(dir / "policy.yml", "schema_version: 1\ndependencies:\n" + deps);
  Registry registry;
  const CommandOutput run = check(dir / "policy.yml", false, false, registry);
  EXPECT_EQ(run.status, 0) << run.err;
  // No answers are set up, so all six lookups fail; the run still passes and the questions are
  // recorded in order.
  EXPECT_EQ(registry.asked, (std::vector<std::string>{"acme/a@1.2.0", "acme/b@1.0", "acme/c@2.0",
                                                      "acme/d@3", "acme/e@4", "acme/f@1.5"}));
}

TEST(CheckPolicy, DisplayNameIsTheLastComponentAsTyped) {
  TempDir dir;
  write_file(dir / ".tarn/policy.yml", "schema_version: 1\n");
  // Enters the directory so that the path can be given in relative form. The output then shows
  // policy.yml alone, without the .tarn directory.
  ScopedCwd cwd(dir.path());
  const CommandOutput run = capture([&](auto& out, auto& err) {
    return check_policy_with_config(".tarn/policy.yml", false, true, kRegistry, out, err,
                                    registry_version_lookup());
  });
  EXPECT_EQ(run.out, "✓ policy.yml is valid\n");
}

}  // namespace
}  // namespace tarn::policy::commands
