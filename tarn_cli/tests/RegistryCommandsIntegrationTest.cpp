/*
 * Runs the built program once for each command line and checks its exit status, both output
 * streams and what reached a test registry. The fixture publishes one policy and writes the policy
 * files the commands read, and env() keeps the program's home, temporary and runtime directories
 * inside the test's own directory. Within the table the cases share those files and the registry,
 * so their order matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TarnProcess.h"
#include "TempDir.h"
#include "support/test_registry.h"

namespace tarn::cli {
namespace {

namespace fs = std::filesystem;
using testing::environmentWith;
using testing::runTarn;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The real program against a registry on 127.0.0.1, with a home and a temporary directory of
// its own: each front-end passes its values through and exits with the command's status,
// printing nothing of its own.
class RegistryCommandsIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The version 1.0.0 published here satisfies the ^1.0 in deps.yml, which is why outdated and
    // update both offer it. p.yml is not written here: the add case creates it.
    registry_.publish("acme/base", "1.0.0", "schema_version: 1\n");
    dir_.write("shared/base.yml", "schema_version: 1\n");
    dir_.write("deps.yml", "schema_version: 1\ndependencies:\n  acme/base: ^1.0\n");
    dir_.write("app.yml", "schema_version: 1\npublish: {name: acme/app, version: 1.0.0}\n");
  }
  std::vector<std::string> env() const {
    return environmentWith({{"HOME", (dir_ / "home").string()},
                            {"TMPDIR", (dir_ / "tmp").string()},
                            {"TARN_RUNTIME_DIR", (dir_ / "run").string()},
                            {"TARN_LOG_STDERR", std::nullopt}});
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  tarn::testing::TestRegistry registry_;
  testing::TempDir dir_;
};

TEST_F(RegistryCommandsIntegrationTest, Table) {
  fs::create_directories(dir_ / "tmp");
  const std::string url = registry_.url();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    // Empty means that the command must send no request at all, which is checked as well.
    std::string lastRequest;  // the registry's last request target, when one is expected
  };
  // The first case creates p.yml with a local dependency and the second removes it by the name
  // "base", without the "@1". The update of acme/other fails before it asks the registry anything.
  // For info, the slash at the end of the registry URL is not doubled in the output, and the name
  // travels as one path segment with %2F. A search limit of 250 is sent as 100. Usage errors exit
  // with 64, and "..." stands for any message that is not empty.
  const std::vector<Case> cases = {
      {{"add", "--policy", path("p.yml"), "--local", path("shared/base.yml")},
       0,
       "Added local dependency: " + path("shared/base.yml") +
           "\n\nUpdated policy file: " + path("p.yml") + "\n",
       "",
       ""},
      {{"remove", "--policy", path("p.yml"), "base@1"},
       0,
       "Removed base\n\nUpdated policy file: " + path("p.yml") + "\n",
       "",
       ""},
      {{"remove", "--policy", path("p.yml")},
       1,
       "",
       "Error: No dependencies specified. Use policy names or --local <path>\n",
       ""},
      {{"outdated", "--policy", path("deps.yml"), "--registry", url},
       0,
       "Outdated dependencies:\n\n  acme/base (not cached) → 1.0.0\n"
       "\nRun 'tarn update' to update compatible dependencies\n",
       "",
       "/api/v1/policies/acme/base"},
      {{"update", "--policy", path("deps.yml"), "--registry", url, "--dry-run"},
       0,
       "Updates available:\n  acme/base → 1.0.0\n\nRun without --dry-run to apply updates\n",
       "",
       "/api/v1/policies/acme/base"},
      {{"update", "--policy", path("deps.yml"), "--registry", url, "acme/other"},
       1,
       "",
       "Error: Dependency 'acme/other' not found in policy. Available: acme/base\n",
       ""},
      {{"info", "acme/base", "--registry", url + "/"},
       0,
       "acme/base v1.0.0\n\n  Registry: " + url + "/policies/acme/base\n",
       "",
       "/api/v1/policies/acme%2Fbase"},
      {{"search", "--registry", url, "--limit", "250", "base"},
       0,
       "acme/base (community) - No description\n",
       "",
       "/api/v1/search?q=base&limit=100"},
      {{"search", "--registry", url, "--limit", "-1", "base"}, 64, "", "...", ""},
      {{"info", "--registry", url}, 64, "", "...", ""},
      {{"yank"}, 64, "", "...", ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    // The registry keeps the requests of earlier cases, so only growth from this count belongs to
    // the present run.
    const std::size_t requestsBefore = registry_.requests().size();
    const auto r = runTarn(c.args, env());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.err == "...") {
      EXPECT_FALSE(r.err.empty());  // the parser's usage message
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    const auto requests = registry_.requests();
    if (c.lastRequest.empty()) {
      EXPECT_EQ(requests.size(), requestsBefore);
    } else {
      // Stops the test here when nothing new arrived; otherwise the next line would judge an
      // earlier case's request.
      ASSERT_GT(requests.size(), requestsBefore);
      EXPECT_EQ(requests.back().path, c.lastRequest);
    }
  }
  // Removing the only dependency takes the whole key out of p.yml, and the refused remove after it
  // does not put it back.
  EXPECT_EQ(readText(dir_ / "p.yml").find("dependencies"), std::string::npos);
}

TEST_F(RegistryCommandsIntegrationTest, PublishDryRunAndTheAuthGroup) {
  fs::create_directories(dir_ / "tmp");
  // none.md is never created, so this also shows that a missing readme neither fails the dry run
  // nor prints a warning.
  const auto r = runTarn({"publish", "--policy", path("app.yml"), "--readme", path("none.md"),
                          "--dry-run", "--registry", registry_.url()},
                         env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The bundle's path is compared only up to "tarn-publish-", as the rest of the name is not
  // fixed; the check after it resumes at the registry line.
  EXPECT_TRUE(
      r.out.starts_with("Dry run: policy validated and bundle created\n\n"
                        "  Policy:   acme/app@1.0.0\n  Bundle:   " +
                        (dir_ / "tmp").string() + "/tarn-publish-"))
      << r.out;
  EXPECT_NE(r.out.find("  Registry: " + registry_.url() + "\n\nTo publish for real"),
            std::string::npos)
      << r.out;

  // The group alone shows its help, listing its three sub-commands in order.
  const auto auth = runTarn({"auth"}, env());
  EXPECT_EQ(auth.status, 0);
  // The positions of the first match show the order: login must come before logout, and logout
  // before status.
  const std::size_t login = auth.out.find("login");
  const std::size_t logout = auth.out.find("logout");
  const std::size_t status = auth.out.find("status");
  EXPECT_NE(login, std::string::npos) << auth.out;
  EXPECT_LT(login, logout);
  EXPECT_LT(logout, status);
  // The group passes a nested parse error on as the same usage status, 64, as the top-level
  // commands do.
  EXPECT_EQ(runTarn({"auth", "login", "--host"}, env()).status, 64);
}

}  // namespace
}  // namespace tarn::cli
