#pragma once

// The daemon's objects wired as start-up wires them, served on a real socket in a temporary
// directory, with the scripted event source in place of the machine's.

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "AuditDirectory.h"
#include "AuthMetrics.h"
#include "AuthorizationHandlers.h"
#include "DenialNotifier.h"
#include "ESClient.h"
#include "FrameClient.h"
#include "ProcessTracker.h"
#include "SessionConnectionManager.h"
#include "SessionOwnerWatch.h"
#include "SessionPolicyCompiler.h"
#include "TarnDaemonService.h"
#include "TrackerTestSupport.h"
#include "XPCService.h"
#include "audit_functions.h"
#include "es/FakeEventSource.h"
#include "xpc/Base64.h"

extern char** environ;

namespace tarn::daemon::testing {

// A filter link whose answers the test sets.
class ScriptedFilter final : public NetworkFilterLink {
 public:
  void updateSessionPIDs(const std::string&, const std::vector<std::int32_t>&) override {}
  void updateNetworkPolicy(const std::string& id, const PolicyOverride& override_) override {
    std::lock_guard lock(mutex_);
    policyUpdates_.emplace_back(id, override_);
  }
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
  void awaitReports(std::chrono::steady_clock::time_point) override {}

  std::vector<std::pair<std::string, std::string>> registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
  }
  std::vector<std::string> deregistered() const {
    std::lock_guard lock(mutex_);
    return deregistered_;
  }
  std::vector<std::pair<std::string, PolicyOverride>> policyUpdates() const {
    std::lock_guard lock(mutex_);
    return policyUpdates_;
  }

  std::atomic<bool> answers{false};

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> registered_;
  std::vector<std::string> deregistered_;
  std::vector<std::pair<std::string, PolicyOverride>> policyUpdates_;
};

// The process-wide audit writer, installed once for the test program.
inline const std::filesystem::path& auditDirectory() {
  static const std::filesystem::path dir = installAuditDirectory("tarn-daemon-audit");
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

// A Unix-domain socket listening at `path`, as a service's.
inline platform::UniqueFd listeningSocket(const std::string& path) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  ::listen(fd.get(), 4);
  return fd;
}

inline const char* kRegister =
    "registerSessionWithSessionId:policyPath:cwd:home:user:registry:rootPid:sandboxMode:"
    "withReply:";

class DaemonHarness {
 public:
  // `compile` loads the sessions' policies: the daemon's own, or one that watches it.
  explicit DaemonHarness(EmulatedConnects emulated = {},
                         SessionCompiler compile = compileSessionAsCaller)
      : emulatedConnects(emulated), compiler(std::move(compile)) {
    auditDirectory();
    char pattern[] = "/tmp/tarn-daemon-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    ::chmod(dir_.c_str(), 0755);  // reachable by the other users of the root tests
    // The service's socket lives where TARN_RUNTIME_DIR says; clients of this process that dial
    // the service by name reach this daemon.
    ::setenv("TARN_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    socketPath_ = (dir_ / "run" / "xyz.quorlin.tarn-daemon.sock").string();
    tracker.setOnAllSessionsRemoved([this] { esClient.syncAuthSubscription(); });
    tracker.setOnSessionRemoved(
        [this](const std::string& id) { connections.removeConnection(id); });
    esClient.setAuthHandlers(&handlers);
    auto listening = xpcService.resume();
    if (!listening) throw std::runtime_error(listening.error());
  }
  ~DaemonHarness() {
    xpcService.stop();
    esClient.setAuthHandlers(nullptr);
    noticeQueue.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A project directory holding a fixture policy at .tarn/policy.yml.
  std::filesystem::path project(const std::string& name, mode_t policyMode = 0644,
                                const std::string& fixture = "policy.yml") {
    const auto root = dir_ / name;
    std::filesystem::create_directories(root / ".tarn");
    std::filesystem::copy_file(std::string(TARN_DAEMON_TESTDATA) + "/" + fixture,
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
  const std::filesystem::path& directory() const { return dir_; }

  // A session on `policyFile` whose program is another process (`ownerPid`, which the scripted
  // source never ends), registered as the service registers root's sessions.
  void registerElsewhere(const std::string& id, const std::string& policyFile,
                         const std::filesystem::path& cwd, pid_t ownerPid) {
    SessionRequest request{
        id, policyFile, cwd.string(), "/root", "root", "https://registry.invalid", 0, {}};
    auto compiled = compileSessionAsCaller(request);
    ASSERT_TRUE(compiled) << compiled.error();
    ASSERT_TRUE(tracker.registerSession(id, compiled->session, ownerPid, ownerPid, policyFile, 0));
    esClient.syncAuthSubscription();
  }

  // The denial notices `owner` has been sent so far (or the one-way messages of another
  // selector that carry a denial), decoded, in order: a marker sent through the notice queue
  // after them says when all have arrived.
  std::vector<nlohmann::json> notices(
      FrameClient& owner, const std::string& sessionId,
      std::string_view selector = "receiveDenialNotificationWithSessionId:denialData:") {
    static const std::string kMarker = "<end of notices>";
    asio::post(noticeQueue, [this, sessionId] {
      connections.sendDenialNotification(sessionId, FileDenial{kMarker, "read", std::nullopt});
    });
    std::vector<nlohmann::json> out;
    while (auto message = owner.oneway(std::chrono::seconds(10))) {
      const auto& args = (*message)["args"];
      if (!args.is_array() || args.size() != 2 || !args[1].is_string()) continue;
      const auto bytes = platform::decodeBase64(args[1].get<std::string>());
      if (!bytes) continue;
      auto denial = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
      if (denial.contains("file") && denial["file"]["_0"]["path"] == kMarker) return out;
      if ((*message)["selector"] != selector) continue;
      out.push_back(std::move(denial));
    }
    ADD_FAILURE() << "the notices did not arrive";
    return out;
  }

  CapturedLog log;
  platform::es::FakeEventSource source;
  ScriptedFilter filter;
  ProcessTracker tracker{daemonLogger(), &filter};
  AuthMetrics metrics{daemonLogger()};
  ESClient esClient{source, tracker, metrics, daemonLogger()};
  SessionConnectionManager connections{daemonLogger()};
  asio::thread_pool noticeQueue{1};
  DenialNotifier notifier{tracker, connections, noticeQueue, daemonLogger()};
  AuthorizationHandlers handlers{esClient, notifier, daemonLogger()};
  std::atomic<int> exitRequests{0};
  SessionOwnerWatch ownerWatch{tracker, daemonLogger(), std::chrono::milliseconds(50)};
  // None by default: the tests' own connections come from this process.
  const EmulatedConnects emulatedConnects;
  const SessionCompiler compiler;
  TarnDaemonService service{
      {tracker, esClient, filter, connections, compiler, "0.1.0", "42",
       [this](const std::shared_ptr<ClientConnection>&) { ++exitRequests; }, daemonLogger(),
       [this](pid_t owner, int pidfd) { return ownerWatch.watch(owner, pidfd); }}};
  // Every peer passes the check, unless a test says otherwise.
  std::atomic<bool> admitPeers{true};
  XPCService xpcService{
      service, nullptr,
      [this](const platform::XPCConnection&, const platform::Logger&) {
        return XPCVerificationResult::of(admitPeers ? XPCVerificationResult::Kind::success
                                                    : XPCVerificationResult::Kind::teamMismatch);
      },
      daemonLogger(), emulatedConnects};

 private:
  std::filesystem::path dir_;
  std::string socketPath_;
};

}  // namespace tarn::daemon::testing
