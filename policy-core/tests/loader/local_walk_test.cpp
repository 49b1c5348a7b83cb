/*
 * Exercises collect_local_policies by writing small YAML policies into a temporary directory,
 * loading a root file and comparing the resulting list or the error text. Successful loads are
 * read back through entries(), which reduces the list to marker and label pairs, and failed ones
 * through load_error_text(). Together the tests fix the walk order, the labels, cycle detection,
 * the extra rules for dependencies, the log records and the limits on a single load. Every test
 * builds its own directory, so no policy file carries over from one to the next.
 */
#include "loader/local_walk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarn::policy {
namespace {

using testing::TempDir;
using testing::write_file;

namespace fs = std::filesystem;

// A policy file whose one file rule names it, so that the collection order can be read back.
std::string policy_named(const std::string& marker, const std::string& dependencies = "") {
  // The dependencies text is inserted verbatim below its key, so callers must indent its lines by
  // two spaces and end them with a newline; otherwise the files key would run into the last entry.
  std::string text = "schema_version: 1\n";
  if (!dependencies.empty()) text += "dependencies:\n" + dependencies;
  return text + "files:\n  rules:\n    - path: /" + marker + "\n";
}

// The label is unset for the root policy and holds a file name for a dependency. The defaulted
// comparison lets EXPECT_EQ check whole lists, including order and repeats.
struct Entry {
  std::string marker;
  std::optional<std::string> label;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> entries(const std::vector<PolicyWithSource>& list) {
  std::vector<Entry> out;
  for (const PolicyWithSource& p : list) {
    // substr(1) takes off the slash that policy_named puts before the marker. A policy without a
    // files section gives an empty marker, while an empty rule list would make at(0) throw.
    out.push_back({p.policy.files ? p.policy.files->rules.at(0).path.substr(1) : "", p.source});
  }
  return out;
}

// EXPECT is used because ASSERT works only in functions returning void. An unexpected success is
// recorded as a failure and yields an empty text, so error() is not read from a good result.
std::string load_error_text(const fs::path& root) {
  auto list = collect_local_policies(root);
  EXPECT_FALSE(list);
  return list ? "" : list.error().to_string();
}

// zeta is written before alpha, yet alpha's file is listed first: siblings go by dependency name,
// not by position in the file. c comes before a because a depends on it, which gives c, a, b,
// root.
TEST(CollectLocalPolicies, DependenciesFirstInNameOrderRootLast) {
  TempDir dir;
  write_file(dir / "policy.yml",
             policy_named("root", "  zeta: {path: deps/b.yml}\n  alpha: {path: a.yml}\n"));
  write_file(dir / "a.yml", policy_named("a", "  only: {path: deps/c.yml}\n"));
  write_file(dir / "deps/b.yml", policy_named("b"));
  write_file(dir / "deps/c.yml", policy_named("c"));

  auto list = collect_local_policies(dir / "policy.yml");
  ASSERT_TRUE(list) << list.error().to_string();
  EXPECT_EQ(entries(*list),
            (std::vector<Entry>{{"c", "c.yml"}, {"a", "a.yml"}, {"b", "b.yml"}, {"root", {}}}));
}

// Reaching one file by two separate branches is not a cycle; that takes a file that is already
// open on the current path. The shared policy is listed once per branch, ahead of the policy that
// asked for it, and the spelling ./shared.yml leads to the same label.
TEST(CollectLocalPolicies, DiamondIsListedTwiceWithoutCycle) {
  TempDir dir;
  write_file(dir / "policy.yml",
             policy_named("root", "  left: {path: left.yml}\n  right: {path: right.yml}\n"));
  write_file(dir / "left.yml", policy_named("left", "  s: {path: shared.yml}\n"));
  write_file(dir / "right.yml", policy_named("right", "  s: {path: ./shared.yml}\n"));
  write_file(dir / "shared.yml", policy_named("shared"));

  auto list = collect_local_policies(dir / "policy.yml");
  ASSERT_TRUE(list) << list.error().to_string();
  EXPECT_EQ(entries(*list), (std::vector<Entry>{{"shared", "shared.yml"},
                                                {"left", "left.yml"},
                                                {"shared", "shared.yml"},
                                                {"right", "right.yml"},
                                                {"root", {}}}));
}

TEST(CollectLocalPolicies, CyclesAreReportedWithTheFileThatClosesThem) {
  TempDir dir;
  // Error texts carry canonical paths, so the expected ones must start from the canonical
  // directory too, in case the temporary directory is itself reached through a symlink.
  const fs::path base = fs::canonical(dir.path());
  write_file(dir / "policy.yml", policy_named("root", "  a: {path: a.yml}\n"));
  write_file(dir / "a.yml", policy_named("a", "  b: {path: sub/b.yml}\n"));
  // The chain runs policy.yml, a.yml, sub/b.yml and back to a.yml. The message names a.yml in
  // canonical form, not as sub/../a.yml, and not the root, which is outside the loop.
  write_file(dir / "sub/b.yml", policy_named("b", "  a: {path: ../a.yml}\n"));
  EXPECT_EQ(load_error_text(dir / "policy.yml"),
            "Circular dependency detected: " + (base / "a.yml").string());

  write_file(dir / "self.yml", policy_named("self", "  me: {path: self.yml}\n"));
  EXPECT_EQ(load_error_text(dir / "self.yml"),
            "Circular dependency detected: " + (base / "self.yml").string());
}

TEST(CollectLocalPolicies, DenyIsAllowedInTheRootButNotInADependency) {
  TempDir dir;
  // Breaks three dependency rules at once: a deny action, an explicit precedence and a catch-all
  // host.
  const std::string strict = R"(schema_version: 1
files:
  rules:
    - path: /secret
      action: deny
      precedence: 90
network:
  rules:
    - host: "*"
)";
  write_file(dir / "strict.yml", strict);
  write_file(dir / "policy.yml", policy_named("root", "  strict: {path: strict.yml}\n"));

  // The same file loads as a root, which shows that the restrictions depend on the role of a
  // policy and not on its content alone.
  auto alone = collect_local_policies(dir / "strict.yml");
  ASSERT_TRUE(alone) << alone.error().to_string();

  // All three breaches are reported in one message, joined by commas, so the check must go on
  // after the first one it finds.
  EXPECT_EQ(load_error_text(dir / "policy.yml"),
            "Invalid dependency " + (fs::canonical(dir.path()) / "strict.yml").string() +
                ": Dependency policies cannot use 'action: deny' (found in files.rules[0]), "
                "Dependency policies cannot set 'precedence' (found in files.rules[0]), "
                "Dependency policies cannot use catch-all pattern '*' in network.rules[0]");
}

TEST(CollectLocalPolicies, MissingAndBrokenFiles) {
  TempDir dir;
  // A missing root is reported with the path as the caller gave it, since a file that does not
  // exist has no canonical path to show.
  EXPECT_EQ(load_error_text(dir / "nope.yml"), "File not found: " + (dir / "nope.yml").string());

  // For a missing dependency the message joins the parent's canonical directory with the path as
  // written, so sub/.. stays in the text.
  write_file(dir / "policy.yml", policy_named("root", "  gone: {path: sub/../gone.yml}\n"));
  EXPECT_EQ(load_error_text(dir / "policy.yml"),
            "File not found: " + (fs::canonical(dir.path()) / "sub/../gone.yml").string());

  write_file(dir / "root2.yml", policy_named("root", "  bad: {path: bad.yml}\n"));
  write_file(dir / "bad.yml", "schema_version: 2\n");
  const std::string text = load_error_text(dir / "root2.yml");
  EXPECT_TRUE(
      text.starts_with("Parse error in " + (fs::canonical(dir.path()) / "bad.yml").string() + ": "))
      << text;
  // Only the prefix and this phrase are compared, which leaves the parser free to add details such
  // as a position between them.
  EXPECT_NE(text.find("unsupported schema version 2 (expected 1)"), std::string::npos) << text;
}

TEST(CollectLocalPolicies, LabelIsTheFileNameOfTheCanonicalPath) {
  TempDir dir;
  write_file(dir / "real/target.yml", policy_named("dep"));
  fs::create_symlink(dir / "real/target.yml", dir / "link.yml");
  // One dependency goes through a symlink relative to the project directory, the other uses an
  // absolute path. Both end at real/target.yml, so both are labelled target.yml and the name
  // link.yml does not appear.
  write_file(dir / "project/policy.yml",
             policy_named("root", "  via-link: {path: ../link.yml}\n  abs: {path: " +
                                      (dir / "real/target.yml").string() + "}\n"));

  auto list = collect_local_policies(dir / "project/policy.yml");
  ASSERT_TRUE(list) << list.error().to_string();
  EXPECT_EQ(entries(*list),
            (std::vector<Entry>{{"dep", "target.yml"}, {"dep", "target.yml"}, {"root", {}}}));
}

TEST(CollectLocalPolicies, LogsWhatWasCollectedAndWhatFailed) {
  testing::LogCapture* log = testing::LogCapture::instance();
  // Without the capture there are no records to compare, so the test is skipped rather than
  // failed.
  if (log == nullptr) GTEST_SKIP() << "another log destination is installed";
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  write_file(dir / "policy.yml", policy_named("root", "  d: {path: deny.yml}\n"));
  write_file(dir / "deny.yml",
             "schema_version: 1\nio_devices:\n  rules: [{class: X, action: deny}]\n");
  write_file(dir / "other.yml", policy_named("root", "  gone: {path: gone.yml}\n"));

  ASSERT_FALSE(collect_local_policies(dir / "policy.yml"));
  EXPECT_EQ(log->last("Collecting policies from " + (base / "policy.yml").string()),
            (std::map<std::string, std::string>{{"canonical", (base / "policy.yml").string()}}));
  // The errors field holds the same text that the load error would list, while canonical_path
  // tells which dependency it belongs to.
  EXPECT_EQ(log->last("Dependency policy violates constraints"),
            (std::map<std::string, std::string>{
                {"canonical_path", (base / "deny.yml").string()},
                {"errors",
                 "Dependency policies cannot use 'action: deny' (found in io_devices.rules[0])"}}));

  ASSERT_FALSE(collect_local_policies(dir / "other.yml"));
  EXPECT_EQ(log->last("Local dependency not found"),
            (std::map<std::string, std::string>{{"dep_path", (base / "gone.yml").string()},
                                                {"parent", (base / "other.yml").string()}}));

  // A relative path that leads nowhere is logged unchanged, without being made absolute.
  ASSERT_FALSE(collect_local_policies("no/such/policy.yml"));
  EXPECT_EQ(log->last("Policy file not found"),
            (std::map<std::string, std::string>{{"path", "no/such/policy.yml"}}));
}

// A load is bounded as a whole: diamonds of dependencies that list files again and again, and
// rules that hold too many patterns, end with an error naming the limit.
TEST(CollectLocalPolicies, WhatOneLoadMayCostIsBounded) {
  // Followed in full, the levels would mean 1 + 2 + 4 + ... + 4096 = 8191 visits, far beyond the
  // limit of 256 files.
  TempDir dir;
  // Each level lists the next twice: 2^12 files along the paths, from 13 on disk.
  constexpr int kLevels = 12;
  for (int i = 0; i < kLevels; ++i) {
    const std::string next = "l" + std::to_string(i + 1) + ".yml";
    write_file(dir / ("l" + std::to_string(i) + ".yml"),
               policy_named("l" + std::to_string(i),
                            "  a: {path: " + next + "}\n  b: {path: " + next + "}\n"));
  }
  write_file(dir / ("l" + std::to_string(kLevels) + ".yml"), policy_named("leaf"));
  const auto started = std::chrono::steady_clock::now();
  const std::string diamonds = load_error_text(dir / "l0.yml");
  EXPECT_TRUE(diamonds.starts_with("Policy too large: ")) << diamonds;
  EXPECT_TRUE(diamonds.ends_with("the policy and its dependencies are more than 256 files"))
      << diamonds;
  // The time bound catches a walk that still ends with the right error but expands the whole tree
  // before counting.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  // Builds rules whose paths are exactly the given number of bytes long; the running number keeps
  // them distinct. bytes must not be smaller than the numbered prefix, or the unsigned subtraction
  // wraps around.
  auto rules = [](std::size_t count, std::size_t bytes) {
    std::string text = "schema_version: 1\nfiles:\n  rules:\n";
    for (std::size_t i = 0; i < count; ++i) {
      std::string path = "/" + std::to_string(i) + "/";
      text += "    - path: " + path + std::string(bytes - path.size(), 'p') + "\n";
    }
    return text;
  };
  // Patterns up to the limit fit; a byte more does not, also when split over a dependency.
  write_file(dir / "fits.yml", rules(LoadCost::kMaxPatternBytes / 1024, 1024));
  // With a limit of 524288 bytes this is 512 rules of 1024 bytes, which reaches the limit exactly
  // and must still load.
  auto fits = collect_local_policies(dir / "fits.yml");
  EXPECT_TRUE(fits) << fits.error().to_string();
  write_file(dir / "dep.yml", rules(1, 64));
  // substr(18) cuts the leading schema_version line, 17 characters and a newline, because this
  // text already starts with its own.
  write_file(dir / "over.yml", "schema_version: 1\ndependencies:\n  d: {path: dep.yml}\n" +
                                   rules(LoadCost::kMaxPatternBytes / 1024, 1024).substr(18));
  const std::string over = load_error_text(dir / "over.yml");
  // The root uses up all 524288 bytes and the dependency's one rule adds 64. The error names
  // dep.yml, so the root's rules are counted before those of its dependencies.
  EXPECT_EQ(over, "Policy too large: " + fs::canonical(dir / "dep.yml").string() +
                      ": the rules of the policy and its dependencies hold more than 524288 "
                      "bytes of patterns (each rule counts at least 64)");
  // Tiny rules count as kMinRuleBytes each.
  write_file(dir / "tiny.yml", rules(LoadCost::kMaxPatternBytes / 64 + 1, 8));
  // 8193 rules of 8 bytes hold just 65544 bytes, but at 64 each they count as 524352, one rule
  // over the limit.
  EXPECT_TRUE(load_error_text(dir / "tiny.yml").starts_with("Policy too large: "));
}

}  // namespace
}  // namespace tarn::policy
