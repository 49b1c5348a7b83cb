// tarn-agent as installed, started where nothing it talks to is there: no session bus (so no
// notification server), no tray (the offscreen platform has none) and no daemon.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "InstalledTree.h"

namespace tarn::agent {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::waitFor;

TEST(AgentProcessIntegrationTest, StartsAloneKeepsServingAndIsTheOnlyOneOfItsUser) {
  testing::InstalledTree tree({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarn-no-bus"},
                               {"DISPLAY", std::nullopt},
                               {"WAYLAND_DISPLAY", std::nullopt},
                               {"QT_QPA_PLATFORM", "offscreen"}});
  tree.install(TARN_CLI_BINARY, "bin/tarn");
  tree.install(TARN_AGENT_BINARY, "bin/tarn-agent");
  const auto log = tree.dir() / "agent.log";
  const pid_t agent = tree.start("bin/tarn-agent", log);
  ASSERT_TRUE(testing::waitForLine(log, "TarnAgent launched")) << readFile(log);

  // The command-line program of this installation reaches it and is answered (its own log says
  // so; a clock would not tell a slow start on a loaded machine from a missed answer).
  const auto told = tree.run("bin/tarn", {"telemetry", "disable"}, tree.dir());
  EXPECT_EQ(told.status, 0) << told.err;
  EXPECT_NE(told.err.find("Connected to TarnAgent notification service (verified)"),
            std::string::npos)
      << told.err;
  EXPECT_NE(told.err.find("Telemetry disabled forwarded to TarnAgent"), std::string::npos)
      << told.err;
  EXPECT_TRUE(testing::waitForLine(log, "Telemetry disabled via XPC")) << readFile(log);
  const auto text = readFile(log);
  EXPECT_NE(text.find("No system tray available"), std::string::npos) << text;
  EXPECT_NE(text.find("TarnAgent launched"), std::string::npos) << text;
  EXPECT_NE(text.find("Notification authorization failed"), std::string::npos) << text;
  EXPECT_EQ(::waitpid(agent, nullptr, WNOHANG), 0) << text;  // still running

  // A second agent of the same user finds the services taken and ends.
  const auto secondLog = tree.dir() / "second.log";
  const auto status = tree.waitForExit(tree.start("bin/tarn-agent", secondLog), 20s);
  ASSERT_TRUE(status) << readFile(secondLog);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_NE(readFile(secondLog).find("Cannot start the agent's services"), std::string::npos)
      << readFile(secondLog);
  EXPECT_EQ(::waitpid(agent, nullptr, WNOHANG), 0);  // the first one serves on
}

// Started where it cannot serve (no runtime directory for its sockets), it says why on standard
// error, where the user who started it looks, whatever becomes of its log.
TEST(AgentProcessIntegrationTest, SaysOnStandardErrorWhyItCannotStart) {
  testing::InstalledTree tree({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarn-no-bus"},
                               {"DISPLAY", std::nullopt},
                               {"WAYLAND_DISPLAY", std::nullopt},
                               {"QT_QPA_PLATFORM", "offscreen"},
                               {"TARN_LOG_STDERR", std::nullopt},
                               {"TARN_RUNTIME_DIR", std::nullopt},
                               {"XDG_RUNTIME_DIR", std::nullopt}});
  tree.install(TARN_AGENT_BINARY, "bin/tarn-agent");
  const auto log = tree.dir() / "agent.log";
  const auto status = tree.waitForExit(tree.start("bin/tarn-agent", log), 20s);
  ASSERT_TRUE(status) << readFile(log);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_NE(readFile(log).find("tarn-agent: cannot start the agent's services: XDG_RUNTIME_DIR is "
                               "not set"),
            std::string::npos)
      << readFile(log);
}

}  // namespace
}  // namespace tarn::agent
