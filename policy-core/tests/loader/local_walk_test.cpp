#include "loader/local_walk.h"

#include <gtest/gtest.h>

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
  std::string text = "schema_version: 1\n";
  if (!dependencies.empty()) text += "dependencies:\n" + dependencies;
  return text + "files:\n  rules:\n    - path: /" + marker + "\n";
}

struct Entry {
  std::string marker;
  std::optional<std::string> label;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> entries(const std::vector<PolicyWithSource>& list) {
  std::vector<Entry> out;
  for (const PolicyWithSource& p : list) {
    out.push_back({p.policy.files ? p.policy.files->rules.at(0).path.substr(1) : "", p.source});
  }
  return out;
}

std::string load_error_text(const fs::path& root) {
  auto list = collect_local_policies(root);
  EXPECT_FALSE(list);
  return list ? "" : list.error().to_string();
}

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
  const fs::path base = fs::canonical(dir.path());
  write_file(dir / "policy.yml", policy_named("root", "  a: {path: a.yml}\n"));
  write_file(dir / "a.yml", policy_named("a", "  b: {path: sub/b.yml}\n"));
  write_file(dir / "sub/b.yml", policy_named("b", "  a: {path: ../a.yml}\n"));
  EXPECT_EQ(load_error_text(dir / "policy.yml"),
            "Circular dependency detected: " + (base / "a.yml").string());

  write_file(dir / "self.yml", policy_named("self", "  me: {path: self.yml}\n"));
  EXPECT_EQ(load_error_text(dir / "self.yml"),
            "Circular dependency detected: " + (base / "self.yml").string());
}

TEST(CollectLocalPolicies, DenyIsAllowedInTheRootButNotInADependency) {
  TempDir dir;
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

  auto alone = collect_local_policies(dir / "strict.yml");
  ASSERT_TRUE(alone) << alone.error().to_string();

  EXPECT_EQ(load_error_text(dir / "policy.yml"),
            "Invalid dependency " + (fs::canonical(dir.path()) / "strict.yml").string() +
                ": Dependency policies cannot use 'action: deny' (found in files.rules[0]), "
                "Dependency policies cannot set 'precedence' (found in files.rules[0]), "
                "Dependency policies cannot use catch-all pattern '*' in network.rules[0]");
}

TEST(CollectLocalPolicies, MissingAndBrokenFiles) {
  TempDir dir;
  EXPECT_EQ(load_error_text(dir / "nope.yml"), "File not found: " + (dir / "nope.yml").string());

  write_file(dir / "policy.yml", policy_named("root", "  gone: {path: sub/../gone.yml}\n"));
  EXPECT_EQ(load_error_text(dir / "policy.yml"),
            "File not found: " + (fs::canonical(dir.path()) / "sub/../gone.yml").string());

  write_file(dir / "root2.yml", policy_named("root", "  bad: {path: bad.yml}\n"));
  write_file(dir / "bad.yml", "schema_version: 2\n");
  const std::string text = load_error_text(dir / "root2.yml");
  EXPECT_TRUE(
      text.starts_with("Parse error in " + (fs::canonical(dir.path()) / "bad.yml").string() + ": "))
      << text;
  EXPECT_NE(text.find("unsupported schema version 2 (expected 1)"), std::string::npos) << text;
}

TEST(CollectLocalPolicies, LabelIsTheFileNameOfTheCanonicalPath) {
  TempDir dir;
  write_file(dir / "real/target.yml", policy_named("dep"));
  fs::create_symlink(dir / "real/target.yml", dir / "link.yml");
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
  EXPECT_EQ(log->last("Dependency policy violates constraints"),
            (std::map<std::string, std::string>{
                {"canonical_path", (base / "deny.yml").string()},
                {"errors",
                 "Dependency policies cannot use 'action: deny' (found in io_devices.rules[0])"}}));

  ASSERT_FALSE(collect_local_policies(dir / "other.yml"));
  EXPECT_EQ(log->last("Local dependency not found"),
            (std::map<std::string, std::string>{{"dep_path", (base / "gone.yml").string()},
                                                {"parent", (base / "other.yml").string()}}));

  ASSERT_FALSE(collect_local_policies("no/such/policy.yml"));
  EXPECT_EQ(log->last("Policy file not found"),
            (std::map<std::string, std::string>{{"path", "no/such/policy.yml"}}));
}

}  // namespace
}  // namespace tarn::policy
