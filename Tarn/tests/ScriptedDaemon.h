/*
 * Provides a daemon with scripted answers and a small owner that serves it on the daemon's service
 * name. A test changes the script through the shared daemon object, while calls arriving over
 * connections take a copy of it under a mutex and reply from that copy. All connections export the
 * same object, so the script and the call counts are common to them. The runtime directory has to
 * be set before the service is constructed, and started tells whether listening succeeded.
 */
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TarnShared/XPCProtocols.h"
#include "XPCTestSupport.h"
#include "xpc/XPCListener.h"

namespace tarn::app::testing {

// A daemon service that answers the three health calls of the setup page as scripted and
// counts them; every other call is refused. Serves in the current TARN_RUNTIME_DIR.
class ScriptedDaemon final : public TarnDaemonProtocol {
 public:
  struct Script {
    std::int32_t esClientResult = 0;
    std::string buildNumber;
    bool pingAnswers = true;
    std::optional<std::string> neBuildNumber;
  };

  // Replaces the script as a whole: fields the caller does not fill in go back to their defaults,
  // not to their earlier values.
  void set(Script s) {
    std::lock_guard guard(mutex_);
    script_ = std::move(s);
  }
  int statusCalls() const { return statusCalls_; }
  int pingCalls() const { return pingCalls_; }

  void getStatusWithReply(ReplyBlock<std::int32_t, std::string, std::string> reply) override {
    // Counted before replying, so a caller that has its answer also finds the call in
    // statusCalls().
    ++statusCalls_;
    // One copy for the whole reply, so the result and the build number cannot come from two
    // different scripts.
    const auto s = script();
    reply(s.esClientResult, "1.0", s.buildNumber);
  }
  void pingNetworkExtensionWithReply(ReplyBlock<bool> reply) override {
    ++pingCalls_;
    // With pingAnswers false the call is still answered, with false; it does not stay silent.
    reply(script().pingAnswers);
  }
  void getNetworkExtensionBuildNumberWithReply(
      ReplyBlock<std::optional<std::string>> reply) override {
    // Not counted, unlike the two calls above. An empty optional is the default answer.
    reply(script().neBuildNumber);
  }

  // Replies true whatever the script says.
  void pingWithReply(ReplyBlock<bool> r) override { r(true); }
  void registerSessionWithSessionId(std::string, std::optional<std::string>, std::string,
                                    std::string, std::string, std::string, std::int32_t,
                                    std::int64_t,
                                    ReplyBlock<bool, std::optional<std::string>> r) override {
    r(false, "refused");
  }
  void deregisterSessionWithSessionId(std::string, ReplyBlock<bool> r) override { r(false); }
  void getTrackedProcessesWithSessionId(std::string, ReplyBlock<std::optional<Bytes>> r) override {
    r(std::nullopt);
  }
  void getMonitoredPIDsWithReply(ReplyBlock<std::vector<std::int32_t>> r) override { r({}); }
  void addPolicyOverrideWithSessionId(std::string, std::string, Bytes,
                                      ReplyBlock<bool, std::optional<std::string>> r) override {
    r(false, "refused");
  }
  void shutdownWithReply(ReplyBlock<bool> r) override { r(false); }
  // This and the other test calls reply at once with 0 and no text, so a caller is not left
  // waiting.
  void testFileWithCwd(std::string, std::optional<std::string>, std::int64_t, std::string, bool,
                       ReplyBlock<std::int64_t, std::optional<std::string>> r) override {
    r(0, std::nullopt);
  }
  void testNetworkWithCwd(std::string, std::optional<std::string>, std::string, std::uint16_t,
                          std::int64_t, std::int64_t, bool,
                          ReplyBlock<std::int64_t, std::optional<std::string>> r) override {
    r(0, std::nullopt);
  }
  void testExecWithCwd(std::string, std::optional<std::string>, std::string,
                       std::vector<std::string>, bool,
                       ReplyBlock<std::int64_t, std::optional<std::string>> r) override {
    r(0, std::nullopt);
  }
  void testEnvironmentWithCwd(std::string, std::optional<std::string>, std::string, bool,
                              ReplyBlock<std::int64_t, std::optional<std::string>> r) override {
    r(0, std::nullopt);
  }
  void testIoDeviceWithCwd(std::string, std::optional<std::string>, std::string, bool,
                           ReplyBlock<std::int64_t, std::optional<std::string>> r) override {
    r(0, std::nullopt);
  }

 private:
  // Returns a copy, so the mutex is released before the reply runs and a set() meanwhile does not
  // change an answer being given.
  Script script() {
    std::lock_guard guard(mutex_);
    return script_;
  }
  std::mutex mutex_;
  Script script_;
  // Atomic, so that a test can read them without the mutex while calls are being served.
  std::atomic<int> statusCalls_{0}, pingCalls_{0};
};

// Serves a ScriptedDaemon until destroyed.
class ScriptedDaemonService {
 public:
  ScriptedDaemonService() {
    listener_ = platform::XPCListener::forService(kDaemonServiceName, kDaemonServiceScope);
    // Set before resume(), so that no connection can arrive without a delegate. The lambda holds
    // its own share of the daemon and not this, which keeps the daemon alive for as long as the
    // delegate exists.
    listener_->setDelegate([d = daemon](const std::shared_ptr<platform::XPCConnection>& c) {
      c->setExportedInterface(tarnDaemonProtocol().interface());
      c->setExportedObject(tarnDaemonProtocol().exporting(d));
      return true;
    });
    // A failure to listen does not throw; a test has to check started to learn of it.
    started = listener_->resume().has_value();
  }
  ~ScriptedDaemonService() { listener_->invalidate(); }

  std::shared_ptr<ScriptedDaemon> daemon = std::make_shared<ScriptedDaemon>();
  bool started = false;

 private:
  std::shared_ptr<platform::XPCListener> listener_;
};

}  // namespace tarn::app::testing
