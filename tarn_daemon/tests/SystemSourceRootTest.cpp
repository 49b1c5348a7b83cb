// The daemon's event-source client on the machine's own source: session processes supervised
// through seccomp reach the daemon's dispatch, prelude and tracker, and a session policy decides.
// The file handlers here are the smallest that judge opens by the session policy; every other
// event is allowed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AuthEventHandlers.h"
#include "AuthMetrics.h"
#include "ESClient.h"
#include "ProcessTracker.h"
#include "SessionListenerHandOff.h"
#include "TarnShared/SessionPolicy.h"
#include "TrackerTestSupport.h"
#include "es/linux/LinuxSystemEventSource.h"
#include "es/linux/SupervisedLaunch.h"

namespace tarn::daemon {
namespace {

namespace es = platform::es;

// Opens judged by the session policy; everything else allowed after the prelude.
class OpenHandlers final : public AuthEventHandlers {
 public:
  explicit OpenHandlers(ESClient& client) : client_(client) {}

  struct Judged {
    std::string path;
    bool allowed;
  };
  std::vector<Judged> judged() const {
    std::lock_guard lock(mutex_);
    return judged_;
  }

  void handleAuthOpen(AuthMessage& auth) override {
    const auto actor = client_.checkMonitored(auth);
    if (!actor) return;
    const auto& open = std::get<es::es_event_open_t>(auth.message().event);
    const auto policy = client_.tracker().getSessionPolicy(actor->first);
    bool allowed = true;
    if (policy) {
      const auto operation = (open.fflag & es::FWRITE) ? FileOperation::write : FileOperation::read;
      allowed = policy->evaluateFilesystem(open.file.path, operation, actor->second,
                                           auth.message().process.executable.path) ==
                PolicyDecision::allow;
    }
    if (allowed) {
      client_.respondAllow(auth, "respondAllow: client is nil!");
    } else {
      client_.respondDeny(auth);
    }
    std::lock_guard lock(mutex_);
    judged_.push_back({open.file.path, allowed});
  }

  void handleAuthCreate(AuthMessage& a) override { allow(a); }
  void handleAuthFileOperation(AuthMessage& a, FileOperation, std::string_view) override {
    allow(a);
  }
  void handleAuthRename(AuthMessage& a) override { allow(a); }
  void handleAuthAttributeOrMappingFile(AuthMessage& a, FileOperation, std::string_view) override {
    allow(a);
  }
  void handleAuthFileMetadataChange(AuthMessage& a, std::string_view) override { allow(a); }
  void handleAuthLink(AuthMessage& a, std::string_view) override { allow(a); }
  void handleAuthExchangeData(AuthMessage& a) override { allow(a); }
  void handleAuthCopyFile(AuthMessage& a) override { allow(a); }
  void handleAuthFileProviderMaterialize(AuthMessage& a, std::string_view) override { allow(a); }
  void handleAuthFileProviderUpdate(AuthMessage& a, std::string_view) override { allow(a); }
  void handleAuthExec(AuthMessage& a) override { allow(a); }
  void handleAuthSignal(AuthMessage& a) override { allow(a); }
  void handleAuthProcCheck(AuthMessage& a) override { allow(a); }
  void handleAuthGetTask(AuthMessage& a, std::string_view) override { allow(a); }
  void handleAuthProcSuspendResume(AuthMessage& a, std::string_view) override { allow(a); }
  void handleAuthMount(AuthMessage& a) override { allow(a); }
  void handleAuthRemount(AuthMessage& a) override { allow(a); }
  void handleAuthKextLoad(AuthMessage& a) override { allow(a); }
  void handleAuthSetTime(AuthMessage& a) override { allow(a); }
  void handleAuthChroot(AuthMessage& a) override { allow(a); }
  void handleAuthUipcBind(AuthMessage& a) override { allow(a); }
  void handleAuthUipcConnect(AuthMessage& a) override { allow(a); }
  void handleAuthIOKitOpen(AuthMessage& a) override { allow(a); }
  void handleAuthKernelInterface(AuthMessage& a) override { allow(a); }

 private:
  void allow(AuthMessage& auth) {
    if (client_.checkMonitored(auth)) client_.respondAllow(auth, "respondAllow: client is nil!");
  }

  ESClient& client_;
  mutable std::mutex mutex_;
  std::vector<Judged> judged_;
};

struct Output {
  int status = -1;
  std::string text;
};

class DaemonSystemSourceRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "seccomp supervision of other processes needs root";
    source_ = std::make_unique<platform::LinuxSystemEventSource>();
    client_ = std::make_unique<ESClient>(*source_, tracker_, metrics_, log_);
    if (client_->esClientResult() != 0) {
      GTEST_SKIP() << "the event source cannot start here (result " << client_->esClientResult()
                   << ")";
    }
    handlers_ = std::make_unique<OpenHandlers>(*client_);
    client_->setAuthHandlers(handlers_.get());

    char pattern[] = "/tmp/tarn-system-source-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    std::ofstream(dir_ / "A") << "A content\n";
    std::ofstream(dir_ / "B") << "B content\n";
    std::ofstream(dir_ / "policy.yml") << "schema_version: 1\nfiles:\n  rules:\n"
                                          "    - path: /**\n      operations: [read]\n"
                                          "    - path: /dev/null\n"
                                          "      operations: [read, write]\n"
                                          "    - path: "
                                       << (dir_ / "out").string()
                                       << "\n      operations: [read, write, create]\n"
                                          "    - path: "
                                       << (dir_ / "B").string() << "\n      action: deny\n";
  }
  void TearDown() override {
    handlers_.reset();
    client_.reset();
    source_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Registers a session of this process with the policy, as the daemon's service does.
  void registerSession(const std::string& id) {
    auto compiled = SessionPolicy::create(id, (dir_ / "policy.yml").string(), dir_.string(),
                                          "/root", "root", "", bridge::FfiSandboxMode::Sandbox);
    ASSERT_TRUE(compiled) << compiled.error().message;
    tracker_.registerSession(id, compiled->session, ::getpid(), ::getpid(),
                             (dir_ / "policy.yml").string());
    client_->subscribeAuthEvents();
  }

  // Runs a shell command as the session's first process; `whileRunning` runs once it started.
  Output run(const std::string& id, const std::string& command,
             const std::function<void()>& whileRunning = {}) {
    Output out;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return out;
    platform::SupervisedLaunchSpec spec;
    spec.executable = "/bin/sh";
    spec.arguments = {"/bin/sh", "-c", command};
    spec.standardOutput = pipeFds[1];
    const platform::UniqueFd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    spec.standardError = quiet.get();
    SessionListenerHandOff handOff(tracker_, *source_, log_);
    const testing::FakeCaller owner(::getpid(), ::geteuid());
    auto child = platform::launchSupervised(spec, [&](platform::UniqueFd listener, pid_t pid) {
      auto handed = handOff.handOff(owner, id, pid, std::move(listener));
      if (!handed) ADD_FAILURE() << handed.error();
      return handed.has_value();
    });
    ::close(pipeFds[1]);
    if (!child) {
      ::close(pipeFds[0]);
      ADD_FAILURE() << child.error();
      return out;
    }
    if (whileRunning) whileRunning();
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
      out.text.append(buffer, n);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child->pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return out;
  }

  platform::Logger log_{"xyz.quorlin.tarn-daemon", "daemon"};
  testing::CapturedLog captured_;
  ProcessTracker tracker_{log_, nullptr};
  AuthMetrics metrics_{log_};
  std::unique_ptr<platform::LinuxSystemEventSource> source_;
  std::unique_ptr<ESClient> client_;
  std::unique_ptr<OpenHandlers> handlers_;
  std::filesystem::path dir_;
};

TEST_F(DaemonSystemSourceRootTest, TheSessionPolicyDecidesTheSessionsOpens) {
  registerSession("E2E01");
  const std::string a = (dir_ / "A").string();
  const std::string b = (dir_ / "B").string();
  const Output out = run("E2E01", "cat " + a + "; cat " + b + "; echo rc=$?");
  EXPECT_EQ(out.text, "A content\nrc=1\n");

  bool sawA = false, sawB = false;
  for (const auto& j : handlers_->judged()) {
    if (j.path == a) sawA = j.allowed;
    if (j.path == b) sawB = !j.allowed;
  }
  EXPECT_TRUE(sawA) << "A was judged and allowed";
  EXPECT_TRUE(sawB) << "B was judged and denied";

  // The session started when its listener was handed over: this process is its first, and the
  // children it ran are gone once their exits were reported.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (tracker_.processCount("E2E01") != 1u && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(tracker_.processCount("E2E01"), 1u);
  EXPECT_EQ(tracker_.getSessionByPid(::getpid()), "E2E01");
}

// What a session leaves running when it ends stays judged by its policy, whatever the tracker
// was told: the session goes only once its listener's tree is empty.
TEST_F(DaemonSystemSourceRootTest, WhatAnEndedSessionLeftRunningStaysJudged) {
  source_->setTreeEmptyHandler(
      [this](std::uint64_t listener) { tracker_.handleTreeEmpty(listener); });
  registerSession("E2E03");
  const std::string out = (dir_ / "out").string();
  const Output started =
      run("E2E03", "(sleep 1; cat " + (dir_ / "B").string() + " > " + out + "; echo rc=$? >> " +
                       out + ") >/dev/null 2>&1 & echo started");
  EXPECT_EQ(started.text, "started\n");
  bool leftovers = false;
  ASSERT_TRUE(tracker_.deregisterSession("E2E03", ::getpid(), &leftovers));
  EXPECT_TRUE(leftovers);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (tracker_.sessionCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(tracker_.sessionCount(), 0u) << "the session outlived its last process";
  std::ifstream in(out);
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(written, "rc=1\n");
}

TEST_F(DaemonSystemSourceRootTest, EverySupervisedCallFailsOnceTheDaemonIsGone) {
  registerSession("E2E02");
  const Output out = run("E2E02", "sleep 1; cat " + (dir_ / "A").string() + "; echo $?", [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // What the daemon's death does: its client and its source, with every listener, go.
    client_.reset();
    source_.reset();
  });
  // sh cannot run cat: its exec (126) or its loader's opens (127) fail with ENOSYS.
  EXPECT_TRUE(out.text == "126\n" || out.text == "127\n") << out.text;
}

}  // namespace
}  // namespace tarn::daemon
