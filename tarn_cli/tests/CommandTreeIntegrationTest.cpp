#include <gtest/gtest.h>

#include "TarnProcess.h"
#include "TempDir.h"

namespace tarn::cli {
namespace {

using testing::environmentWith;
using testing::runTarn;

// The program as a user meets it, with no daemon reachable: its runtime directory is empty.
class CommandTreeIntegrationTest : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    return environmentWith({{"TARN_RUNTIME_DIR", (dir_ / "run").string()},
                            {"HOME", dir_.path().string()},
                            {"TARN_LOG_STDERR", std::nullopt}});
  }
  testing::TempDir dir_;
};

TEST_F(CommandTreeIntegrationTest, NoSubcommandShowsTheHelp) {
  const auto r = runTarn({}, env());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Sandbox for AI agents"), std::string::npos) << r.out;
  EXPECT_LT(r.out.find("ping"), r.out.find("status")) << r.out;
}

TEST_F(CommandTreeIntegrationTest, VersionPrintsTheProductVersion) {
  const auto r = runTarn({"--version"}, env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(TARN_PROJECT_VERSION) + "\n");
}

TEST_F(CommandTreeIntegrationTest, UsageErrorsEndWithTheUsageStatus) {
  const std::vector<std::vector<std::string>> cases = {
      {"no-such-command"},
      {"status", "--no-such-option"},
      {"ping", "extra"},
  };
  for (const auto& args : cases) {
    const auto r = runTarn(args, env());
    EXPECT_EQ(r.status, 64) << args.front() << ": " << r.err;
    EXPECT_FALSE(r.err.empty());
  }
}

TEST_F(CommandTreeIntegrationTest, UnreachableDaemon) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string notAvailable =
      "Version: unknown\n"
      "Endpoint Security: NOT AVAILABLE (unknown code -1)\n"
      "Network Extension: NOT AVAILABLE\n"
      "\n"
      "To turn on endpoint security:\n"
      "- Open Tarn.app\n"
      "- Click 'Register Services' and authenticate\n"
      "\n"
      "To turn on the network extension:\n"
      "- Open Tarn.app\n"
      "- Click 'Activate Network Extension'\n"
      "- In System Settings, toggle on TarnNetworkExtension and authenticate\n"
      "- On popup 'Tarn Would Like to Filter Network Content', click 'Allow'\n"
      "- Re-run 'tarn status'\n";
  const Case cases[] = {
      {{"ping"}, 1, "Failed to ping daemon (is it registered and running?)\n"},
      {{"ping", "--verbose"},
       1,
       "Connecting to tarn daemon...\nFailed to ping daemon (is it registered and running?)\n"},
      {{"status"}, 1, notAvailable},
      {{"status", "--quiet"}, 1, notAvailable},
  };
  for (const auto& c : cases) {
    const auto r = runTarn(c.args, env());
    EXPECT_EQ(r.status, c.status) << c.args.front();
    EXPECT_EQ(r.err, c.err) << c.args.front();
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace tarn::cli
