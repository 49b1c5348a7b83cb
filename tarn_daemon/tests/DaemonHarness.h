#pragma once

// The daemon's objects wired as start-up wires them, served on a real socket in a temporary
// directory, with the scripted event source in place of the machine's.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AuthMetrics.h"
#include "DaemonSocketServer.h"
#include "ESClient.h"
#include "FrameClient.h"
#include "ProcessTracker.h"
#include "SessionConnectionManager.h"
#include "SessionPolicyCompiler.h"
#include "TarnDaemonService.h"
#include "TrackerTestSupport.h"
#include "XPCService.h"
#include "audit_functions.h"
#include "es/FakeEventSource.h"

extern char** environ;

namespace tarn::daemon::testing {

// A filter link whose answers the test sets.
class ScriptedFilter final : public NetworkFilterLink {
 public:
  void updateSessionPIDs(const std::string&, const std::vector<std::int32_t>&) override {}
  void deregisterSession(const std::string& id) override {
    std::lock_guard lock(mutex_);
    deregistered_.push_back(id);
  }
  void registerSession(const std::string& id, const std::string& json, std::int64_t) override {
    std::lock_guard lock(mutex_);
    registered_.emplace_back(id, json);
  }
  bool ping() override { return answers; }
  std::optional<std::string> getNEBuildNumber() override {
    return answers ? std::optional<std::string>("7") : std::nullopt;
  }
  bool shutdownNE() override { return answers; }

  std::vector<std::pair<std::string, std::string>> registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
  }
  std::vector<std::string> deregistered() const {
    std::lock_guard lock(mutex_);
    return deregistered_;
  }

  std::atomic<bool> answers{false};

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> registered_;
  std::vector<std::string> deregistered_;
};

// The process-wide audit writer, installed once for the test program.
inline const std::filesystem::path& auditDirectory() {
  static const std::filesystem::path dir = [] {
    char pattern[] = "/tmp/tarn-daemon-audit-XXXXXX";
    std::filesystem::path made = ::mkdtemp(pattern);
    bridge::audit_init(made.string(), "/root");
    return made;
  }();
  return dir;
}

inline std::string readAuditLog() {
  bridge::audit_flush();
  std::ifstream in(auditDirectory() / "audit.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct HelperResult {
  int status = -1;
  std::string output;
};

// Runs a program with these arguments and collects its standard output.
inline HelperResult runProgram(const std::vector<std::string>& argv) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  HelperResult result;
  if (rc != 0) {
    ::close(pipeFds[0]);
    return result;
  }
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    result.output.append(buffer, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// One call from a process of its own, optionally as another user; the reply message.
inline std::optional<nlohmann::json> callFromOtherProcess(const std::string& socket,
                                                          const std::string& selector,
                                                          const nlohmann::json& args,
                                                          const std::string& asUser = "") {
  std::vector<std::string> argv;
  if (!asUser.empty()) {
    argv = {"setpriv", "--reuid=" + asUser, "--regid=" + asUser, "--clear-groups"};
  }
  argv.insert(argv.end(), {TARN_DAEMON_TEST_CLIENT, socket, selector, args.dump()});
  const HelperResult result = runProgram(argv);
  if (result.status != 0) return std::nullopt;
  return nlohmann::json::parse(result.output, nullptr, false);
}

inline const char* kRegister =
    "registerSessionWithSessionId:policyPath:cwd:home:user:registry:rootPid:sandboxMode:"
    "withReply:";

class DaemonHarness {
 public:
  DaemonHarness() {
    auditDirectory();
    char pattern[] = "/tmp/tarn-daemon-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    ::chmod(dir_.c_str(), 0755);  // reachable by the other users of the root tests
    socketPath_ = (dir_ / "run" / "xyz.quorlin.tarn-daemon.sock").string();
    tracker.setOnAllSessionsRemoved([this] { esClient.unsubscribeAuthEvents(); });
    tracker.setOnSessionRemoved(
        [this](const std::string& id) { connections.removeConnection(id); });
    auto listening = server.listen(socketPath_);
    if (!listening) throw std::runtime_error(listening.error());
  }
  ~DaemonHarness() {
    server.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A project directory holding the fixture policy at .tarn/policy.yml.
  std::filesystem::path project(const std::string& name, mode_t policyMode = 0644) {
    const auto root = dir_ / name;
    std::filesystem::create_directories(root / ".tarn");
    std::filesystem::copy_file(std::string(TARN_DAEMON_TESTDATA) + "/policy.yml",
                               root / ".tarn" / "policy.yml");
    ::chmod((root / ".tarn" / "policy.yml").c_str(), policyMode);
    return root;
  }

  static nlohmann::json registerArgs(const std::string& id, const std::filesystem::path& cwd,
                                     const std::string& home = "/root",
                                     const std::string& user = "root", std::int64_t mode = 0) {
    return {id, nullptr, cwd.string(), home, user, "https://registry.invalid", 1, mode};
  }

  const std::string& socketPath() const { return socketPath_; }

  CapturedLog log;
  platform::es::FakeEventSource source;
  ScriptedFilter filter;
  ProcessTracker tracker{daemonLogger(), &filter};
  AuthMetrics metrics{daemonLogger()};
  ESClient esClient{source, tracker, metrics, daemonLogger()};
  SessionConnectionManager connections{daemonLogger()};
  std::atomic<int> exitRequests{0};
  TarnDaemonService service{
      {tracker, esClient, filter, connections, compileSessionAsCaller, "0.1.0", "42",
       [this](const std::shared_ptr<ClientConnection>&) { ++exitRequests; }, daemonLogger()}};
  DaemonSocketServer server{daemonLogger(),
                            [](const std::shared_ptr<ClientConnection>&) { return true; },
                            [this](const std::shared_ptr<ClientConnection>& c, const std::string& s,
                                   ServedCall& call) { dispatchDaemonCall(service, c, s, call); }};

 private:
  std::filesystem::path dir_;
  std::string socketPath_;
};

}  // namespace tarn::daemon::testing
