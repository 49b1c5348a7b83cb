#pragma once

// What the tests of the daemon's network-filter link share: the audit log of the test program,
// the filter as a real process, and a command-line program's connection that keeps the notices
// it is sent.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AuditDirectory.h"
#include "ChildProcess.h"
#include "ClientConnection.h"
#include "NEConnection.h"
#include "TarnShared/Denial.h"
#include "TarnShared/Identity.h"
#include "audit_functions.h"
#include "ne/FlowDelivery.h"

namespace tarn::daemon::testing {

namespace fs = std::filesystem;

// The process-wide audit writer, installed once for the test program.
inline const fs::path& networkAuditDirectory() {
  static const fs::path dir = installAuditDirectory("tarn-network-audit");
  return dir;
}

inline std::string networkAuditLog() {
  bridge::audit_flush();
  std::ifstream in(networkAuditDirectory() / "audit.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The network filter (the test build of the executable, which takes any root process for the
// daemon) in the sockets' directory of the test; its services are named for this build, as the
// daemon's link and flow router expect.
class FilterProcess {
 public:
  explicit FilterProcess(fs::path directory) : directory_(std::move(directory)) {
    std::ofstream(directory_ / "filter.info.json")
        << R"({"CFBundleVersion": ")" << tarnBuildNumber()
        << R"(", "NetworkExtension": {"NEMachServiceName": ")"
        << NEConnection::defaultMachServiceName() << R"("}})";
    setNameServer("127.0.0.1");
    std::ofstream(directory_ / "hosts") << "127.0.0.1 localhost\n";
  }
  ~FilterProcess() { stop(); }

  void setNameServer(const std::string& address) {
    std::ofstream(directory_ / "resolv.conf") << "nameserver " << address << "\n";
  }

  // Starts it and waits until both of its services listen.
  bool start() {
    standBy();
    return release();
  }
  // Starts a shell that starts the filter once released. A session's launcher (the test
  // program) has every later child of its own followed as a session process, and an exec that the
  // session did not approve is killed: a filter started during a session is started by a process
  // from before it.
  void standBy() {
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     "read -r _; exec \"$0\" \"$@\"",
                                     NETEXT_TEST_FILTER,
                                     (directory_ / "filter.info.json").string(),
                                     (directory_ / "resolv.conf").string(),
                                     (directory_ / "hosts").string()};
    process_ = std::make_unique<platform::testing::ChildProcess>(std::move(argv));
  }
  bool release() {
    const char* runtime = std::getenv("TARN_RUNTIME_DIR");
    if (runtime == nullptr || !process_) return false;
    const fs::path control = fs::path(runtime) / (NEConnection::defaultMachServiceName() + ".sock");
    const fs::path flows =
        fs::path(runtime) / (platform::ne::flowServiceName(tarnBuildNumber()) + ".sock");
    // A filter that was killed leaves its sockets behind.
    std::error_code ignored;
    fs::remove(control, ignored);
    fs::remove(flows, ignored);
    process_->closeInput();
    // A sanitised filter on a loaded machine takes seconds to start.
    for (int i = 0; i < 3000; ++i) {
      if (fs::exists(control) && fs::exists(flows)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Ends it as the service manager would (SIGTERM) and waits for it.
  void stop() {
    if (!process_) return;
    ::kill(process_->pid(), SIGTERM);
    process_->wait();
    process_.reset();
  }
  // Ends it at once, without its clean-up.
  void crash() {
    if (!process_) return;
    ::kill(process_->pid(), SIGKILL);
    process_->wait();
    process_.reset();
  }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  int waitForExit() {
    if (!process_) return -1;
    const int status = process_->wait();
    process_.reset();
    return status;
  }

 private:
  fs::path directory_;
  std::unique_ptr<platform::testing::ChildProcess> process_;
};

// The command-line program's connection: keeps the denial notices it is sent.
class RecordingOwner final : public ClientConnection {
 public:
  pid_t processIdentifier() const override { return ::getpid(); }
  uid_t effectiveUserIdentifier() const override { return ::geteuid(); }
  gid_t effectiveGroupIdentifier() const override { return ::getegid(); }
  bool peerRunning() const override { return true; }
  void invalidate() override {}
  bool sendDenialNotification(const std::string&, const std::string& denialJSON) override {
    std::lock_guard lock(mutex_);
    denials_.push_back(denialJSON);
    return true;
  }
  bool sendWriteBackFailure(const std::string&, const std::string&) override { return true; }
  void promptForTestDecision(const std::string&,
                             std::function<void(std::optional<std::int64_t>)> answer) override {
    answer(std::nullopt);
  }
  std::vector<std::string> denials() const {
    std::lock_guard lock(mutex_);
    return denials_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> denials_;
};

// Polls `condition` for up to five seconds.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace tarn::daemon::testing
