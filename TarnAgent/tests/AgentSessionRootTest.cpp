// The agent in the whole system: the command-line program, the daemon, the network filter and
// tarn-agent copied into an installation root of the test's own and started as installed, the
// agent on a private session bus whose notification server the test drives as the user.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "PrivateSessionBus.h"
#include "TarnProcess.h"
#include "TempDir.h"
#include "notifications/FakeNotificationServer.h"

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cli::testing::ProcessResult;

template <typename Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AgentSessionRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the services run as root only";
    if (!bus_.running()) GTEST_SKIP() << "dbus-daemon is not available";
    server_ = std::make_unique<platform::FakeNotificationServer>(bus_.address());
    ASSERT_TRUE(server_->registered());

    root_ = dir_.path() / "opt";
    for (const char* d : {"bin", "lib", "libexec"}) fs::create_directories(root_ / d);
    install(TARN_CLI_BINARY, "bin/tarn");
    install(TARN_AGENT_BINARY, "bin/tarn-agent");
    install(TARN_DAEMON_BINARY, "libexec/tarn-daemon");
    install(TARN_FILTER_BINARY, "libexec/tarn-network-extension");
    install(fs::path(TARN_FILTER_BINARY).string() + ".info.json",
            "libexec/tarn-network-extension.info.json");
    install(TARN_SHARED_LIBRARY, fs::path("lib") / TARN_SHARED_SONAME);
    fs::create_directories(dir_.path() / "run");
    fs::create_directories(dir_.path() / "log");
    project_ = dir_.path() / "project";
    fs::create_directories(project_ / ".tarn");

    filter_ = start("libexec/tarn-network-extension", "/dev/null");
    daemon_ = start("libexec/tarn-daemon", "/dev/null");
    ASSERT_TRUE(waitFor([&] { return accepting("xyz.quorlin.tarn-daemon"); }));
    ProcessResult status;
    waitFor([&] { return (status = tarn({"status"})).status == 0; });
    if (status.err.find("Endpoint Security: NOT AVAILABLE") != std::string::npos) {
      GTEST_SKIP() << "the event source cannot start here:\n" << status.err;
    }
    ASSERT_EQ(status.status, 0) << status.err;

    agentLog_ = dir_.path() / "agent.log";
    agent_ = start("bin/tarn-agent", agentLog_);
    ASSERT_TRUE(waitFor([&] { return accepting("xyz.quorlin.tarn.agent"); }))
        << readFile(agentLog_);
  }

  void TearDown() override {
    for (const pid_t pid : {agent_, daemon_, filter_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  void install(const fs::path& from, const fs::path& relative) const {
    fs::copy_file(from, root_ / relative, fs::copy_options::overwrite_existing);
    fs::permissions(root_ / relative, fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
  }

  std::vector<std::string> env() const {
    return cli::testing::environmentWith({{"TARN_RUNTIME_DIR", (dir_.path() / "run").string()},
                                          {"TARN_AUDIT_DIR", (dir_.path() / "log").string()},
                                          {"LD_LIBRARY_PATH", (root_ / "lib").string()},
                                          {"PATH", "/usr/bin:/bin"},
                                          {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                                          {"DISPLAY", std::nullopt},
                                          {"WAYLAND_DISPLAY", std::nullopt},
                                          {"QT_QPA_PLATFORM", "offscreen"},
                                          {"TARN_LOG_STDERR", "1"}});
  }

  // An installed program, its standard error to `log`.
  pid_t start(const fs::path& relative, const fs::path& log) const {
    const auto environment = env();
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string path = (root_ / relative).string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  bool accepting(const std::string& service) const {
    const std::string path = (dir_.path() / "run" / (service + ".sock")).string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }

  // The installed `tarn`, run in the project directory.
  ProcessResult tarn(std::vector<std::string> args) const {
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", project_.string(),
                                  (root_ / "bin/tarn").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return cli::testing::runProcess(argv, env(), "", 60s);
  }

  // The open notification whose body names `path`.
  std::optional<platform::ShownNotification> shownFor(const fs::path& path) const {
    for (const auto& n : server_->openNotifications()) {
      if (n.body.find(path.string()) != std::string::npos) return n;
    }
    return std::nullopt;
  }

  platform::testing::PrivateSessionBus bus_;
  std::unique_ptr<platform::FakeNotificationServer> server_;
  cli::testing::TempDir dir_;
  fs::path root_;
  fs::path project_;
  fs::path agentLog_;
  pid_t filter_ = -1;
  pid_t daemon_ = -1;
  pid_t agent_ = -1;
};

// A write the policy does not decide is refused and shown; the user's choice in the notification
// reaches the daemon through the agent, and the same write in the same session then succeeds.
TEST_F(AgentSessionRootTest, AnAllowChosenInTheNotificationLetsTheSessionRepeatTheOperation) {
  struct Step {
    std::string file;
    std::string action;
    std::string logged;  // the agent's line once the daemon took the override
  };
  const std::vector<Step> steps{
      {"a.txt", "ALLOW_SESSION", "Successfully added session override"},
      {"b.txt", "ALLOW_ALWAYS", "Successfully added permanent override"},
  };
  std::ofstream(project_ / ".tarn" / "policy.yml")
      << "schema_version: 1\n"
         "exec:\n  rules:\n    - path: /usr/bin/*\n    - path: /bin/*\n"
         "files:\n  rules:\n    - path: /**\n      operations: [read]\n"
         "    - path: /dev/null\n      operations: [read, write]\n"
         "    - path: /dev/tty\n      operations: [read, write]\n";
  // A pause first, so that whatever the shell is refused at start is shown apart.
  std::string script = "sleep 0.7; ";
  for (const auto& step : steps) {
    std::ofstream(project_ / step.file) << "";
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
    ASSERT_TRUE(waitFor([&] { return (shown = shownFor(target)).has_value(); }))
        << readFile(agentLog_);
    EXPECT_EQ(shown->summary, "Tarn: File Access Blocked");
    EXPECT_EQ(shown->actions, (std::vector<std::string>{
                                  "default", "Open", "ALLOW_ONCE", "Allow Once", "ALLOW_SESSION",
                                  "Allow Session", "ALLOW_ALWAYS", "Allow Always", "VIEW_DETAILS",
                                  "View Details", "DISMISS", "Dismiss"}));
    server_->invokeAction(shown->id, step.action);
    EXPECT_TRUE(waitFor([&] { return readFile(agentLog_).find(step.logged) != std::string::npos; }))
        << readFile(agentLog_);
    std::ofstream(project_ / ("go-" + step.file)) << "";
  }

  ASSERT_EQ(session.wait_for(60s), std::future_status::ready);
  const auto r = session.get();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a.txt refused\na.txt written\nb.txt refused\nb.txt written\n") << r.err;
  EXPECT_EQ(readFile(project_ / "a.txt"), "x\n");
  // The permanent choice is written into the policy file; the session-long one is not.
  const auto policy = readFile(project_ / ".tarn" / "policy.yml");
  EXPECT_NE(policy.find((project_ / "b.txt").string()), std::string::npos) << policy;
  EXPECT_EQ(policy.find((project_ / "a.txt").string()), std::string::npos) << policy;
}

}  // namespace
}  // namespace tarn::agent
