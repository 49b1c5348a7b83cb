// The agent in the whole system: the command-line program, the daemon, the network filter and
// tarn-agent copied into an installation root of the test's own and started as installed, the
// agent on a private session bus whose notification server the test drives as the user.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <future>

#include "InstalledTree.h"
#include "PrivateSessionBus.h"
#include "notifications/FakeNotificationServer.h"

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cli::testing::ProcessResult;
using testing::readFile;
using testing::waitFor;

class AgentSessionRootTest : public ::testing::Test {
 protected:
  // The user of the agent and the sessions: the test's own (root), or nobody.
  virtual bool ordinaryUser() const { return false; }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the services run as root only";
    if (!bus_.running()) GTEST_SKIP() << "dbus-daemon is not available";
    if (ordinaryUser()) {
      if (cli::testing::runProcess(
              {kAsNobody[0], kAsNobody[1], kAsNobody[2], kAsNobody[3], "/bin/true"}, {})
              .status != 0) {
        GTEST_SKIP() << "setpriv cannot run a program as nobody here";
      }
      // The user reaches the installation and has a home.
      fs::permissions(tree_.dir(), fs::perms(0755));
      ASSERT_EQ(::chown((tree_.dir() / "home").c_str(), kNobody, kNobody), 0);
    }
    server_ = std::make_unique<platform::FakeNotificationServer>(bus_.address());
    ASSERT_TRUE(server_->registered());

    tree_.install(TARN_CLI_BINARY, "bin/tarn");
    tree_.install(TARN_AGENT_BINARY, "bin/tarn-agent");
    tree_.install(TARN_DAEMON_BINARY, "libexec/tarn-daemon");
    tree_.install(TARN_FILTER_BINARY, "libexec/tarn-network-extension");
    tree_.install(fs::path(TARN_FILTER_BINARY).string() + ".info.json",
                  "libexec/tarn-network-extension.info.json");
    project_ = tree_.dir() / "project";
    fs::create_directories(project_ / ".tarn");
    if (ordinaryUser()) {
      for (const auto& d : {project_, project_ / ".tarn"}) {
        ASSERT_EQ(::chown(d.c_str(), kNobody, kNobody), 0);
      }
    }

    tree_.start("libexec/tarn-network-extension", "/dev/null");
    tree_.start("libexec/tarn-daemon", "/dev/null");
    ProcessResult status;
    waitFor([&] { return (status = tarn({"status"})).status == 0; });
    if (status.err.find("Endpoint Security: NOT AVAILABLE") != std::string::npos) {
      GTEST_SKIP() << "the event source cannot start here:\n" << status.err;
    }
    ASSERT_EQ(status.status, 0) << status.err;

    if (ordinaryUser()) {
      // The runtime directory (one for every service here) is the user's own, as theirs is: the
      // agent binds its socket there, beside the running services'.
      ASSERT_EQ(::chown((tree_.dir() / "run").c_str(), kNobody, kNobody), 0);
      tree_.runAs({kAsNobody.begin(), kAsNobody.end()});
    }
    agentLog_ = tree_.dir() / "agent.log";
    tree_.start("bin/tarn-agent", agentLog_);
    ASSERT_TRUE(testing::waitForLine(agentLog_, "TarnAgent launched")) << readFile(agentLog_);
  }

  // The installed `tarn`, run in the project directory.
  ProcessResult tarn(std::vector<std::string> args) const {
    return tree_.run("bin/tarn", args, project_);
  }

  // The open notification whose body names `path`.
  std::optional<platform::ShownNotification> shownFor(const fs::path& path) const {
    for (const auto& n : server_->openNotifications()) {
      if (n.body.find(path.string()) != std::string::npos) return n;
    }
    return std::nullopt;
  }

  static constexpr uid_t kNobody = 65534;
  static constexpr std::array<const char*, 4> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534",
                                                           "--regid=65534", "--clear-groups"};

  struct Step {
    std::string file;
    std::string action;
    std::string logged;  // the agent's line once the daemon took the override
  };

  // Each step: a write the policy does not decide is refused and shown; the user's choice in the
  // notification reaches the daemon through the agent, and the same write then succeeds. Returns
  // the session's output.
  ProcessResult refuseThenAllow(const std::vector<Step>& steps) {
    const fs::path policyFile = project_ / ".tarn" / "policy.yml";
    std::ofstream(policyFile) << "schema_version: 1\n"
                                 "exec:\n  rules:\n    - path: /usr/bin/*\n    - path: /bin/*\n"
                                 "files:\n  rules:\n    - path: /**\n      operations: [read]\n"
                                 "    - path: /dev/null\n      operations: [read, write]\n"
                                 "    - path: /dev/tty\n      operations: [read, write]\n";
    if (ordinaryUser()) {
      EXPECT_EQ(::chown(policyFile.c_str(), kNobody, kNobody), 0);
    }
    // A pause first, so that whatever the shell is refused at start is shown apart.
    std::string script = "sleep 0.7; ";
    for (const auto& step : steps) {
      std::ofstream(project_ / step.file) << "";
      if (ordinaryUser()) {
        EXPECT_EQ(::chown((project_ / step.file).c_str(), kNobody, kNobody), 0);
      }
      const std::string write = "(echo x >> " + step.file + ") 2>/dev/null && echo " + step.file +
                                " written || echo " + step.file + " refused; ";
      script += write + "while [ ! -e go-" + step.file + " ]; do sleep 0.05; done; " + write;
    }
    auto session = std::async(std::launch::async, [&] {
      return tarn({"run", "--", "/bin/bash", "-c", script});
    });
    // However the steps end, the session is let go on.
    struct Release {
      const fs::path& project;
      const std::vector<Step>& steps;
      ~Release() {
        for (const auto& step : steps) std::ofstream(project / ("go-" + step.file)) << "";
      }
    } release{project_, steps};

    for (const auto& step : steps) {
      SCOPED_TRACE(step.action);
      const fs::path target = project_ / step.file;
      std::optional<platform::ShownNotification> shown;
      EXPECT_TRUE(waitFor([&] { return (shown = shownFor(target)).has_value(); }))
          << readFile(agentLog_);
      if (!shown) break;
      EXPECT_EQ(shown->summary, "Tarn: File Access Blocked");
      EXPECT_EQ(shown->actions,
                (std::vector<std::string>{"default", "View Details", "ALLOW_ONCE", "Allow Once",
                                          "ALLOW_SESSION", "Allow Session", "ALLOW_ALWAYS",
                                          "Allow Always", "DISMISS", "Dismiss"}));
      server_->invokeAction(shown->id, step.action);
      EXPECT_TRUE(testing::waitForLine(agentLog_, step.logged)) << readFile(agentLog_);
      std::ofstream(project_ / ("go-" + step.file)) << "";
    }
    if (session.wait_for(60s) != std::future_status::ready) return {-1, "", "session hangs"};
    return session.get();
  }

  platform::testing::PrivateSessionBus bus_{/*everyUser=*/true};
  std::unique_ptr<platform::FakeNotificationServer> server_;
  testing::InstalledTree tree_{{{"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                                {"DISPLAY", std::nullopt},
                                {"WAYLAND_DISPLAY", std::nullopt},
                                {"QT_QPA_PLATFORM", "offscreen"}}};
  fs::path project_;
  fs::path agentLog_;
};

// A write the policy does not decide is refused and shown; the user's choice in the notification
// reaches the daemon through the agent, and the same write in the same session then succeeds.
TEST_F(AgentSessionRootTest, AnAllowChosenInTheNotificationLetsTheSessionRepeatTheOperation) {
  const auto r = refuseThenAllow({
      {"a.txt", "ALLOW_SESSION", "Successfully added session override"},
      {"b.txt", "ALLOW_ALWAYS", "Successfully added permanent override"},
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a.txt refused\na.txt written\nb.txt refused\nb.txt written\n") << r.err;
  EXPECT_EQ(readFile(project_ / "a.txt"), "x\n");
  // The permanent choice is written into the policy file; the session-long one is not.
  const auto policy = readFile(project_ / ".tarn" / "policy.yml");
  EXPECT_NE(policy.find((project_ / "b.txt").string()), std::string::npos) << policy;
  EXPECT_EQ(policy.find((project_ / "a.txt").string()), std::string::npos) << policy;
}

// The same road for an ordinary user: their own agent takes the refusals of their own `tarn run`
// (whose executable, as it keeps itself from its session, they cannot look at).
class AgentSessionAsUserRootTest : public AgentSessionRootTest {
 protected:
  bool ordinaryUser() const override { return true; }
};

TEST_F(AgentSessionAsUserRootTest, AnAllowOnceChosenInTheNotificationLetsTheSessionRepeatIt) {
  const auto r = refuseThenAllow({{"a.txt", "ALLOW_ONCE", "Successfully added once override"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a.txt refused\na.txt written\n") << r.err;
  EXPECT_EQ(readFile(project_ / "a.txt"), "x\n");
  EXPECT_EQ(readFile(agentLog_).find("failedToGetSecCode"), std::string::npos)
      << readFile(agentLog_);
}

}  // namespace
}  // namespace tarn::agent
