#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ClientConnection.h"
#include "NEConnectionProtocol.h"
#include "es/FakeEventSource.h"
#include "log/Log.h"

namespace tarn::daemon::testing {

// Records what the daemon tells the network filter.
class RecordingFilterLink : public NEConnectionProtocol {
 public:
  void updateSessionPIDs(const std::string& sessionId,
                         const std::vector<std::int32_t>& pids) override {
    std::lock_guard lock(mutex_);
    pushes_.emplace_back(sessionId, pids);
  }
  void updateNetworkPolicy(const std::string&, const PolicyOverride&) override {}
  void deregisterSession(const std::string& sessionId) override {
    std::lock_guard lock(mutex_);
    deregistered_.push_back(sessionId);
  }
  std::vector<std::pair<std::string, std::vector<std::int32_t>>> pushes() const {
    std::lock_guard lock(mutex_);
    return pushes_;
  }
  std::vector<std::string> deregistered() const {
    std::lock_guard lock(mutex_);
    return deregistered_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::vector<std::int32_t>>> pushes_;
  std::vector<std::string> deregistered_;
};

// Installs a capturing log sink for the life of a test.
class CapturedLog {
 public:
  CapturedLog() : previous_(platform::logSink()) { platform::setLogSink(sink_); }
  ~CapturedLog() { platform::setLogSink(previous_); }
  bool contains(std::string_view message) const {
    return sink_->contains("xyz.quorlin.tarn-daemon", message);
  }
  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& record : sink_->records()) n += record.message == message ? 1 : 0;
    return n;
  }
  std::size_t countContaining(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& record : sink_->records()) {
      n += record.message.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  // The first message that holds `part`.
  std::optional<std::string> find(std::string_view part) const {
    for (const auto& record : sink_->records()) {
      if (record.message.find(part) != std::string::npos) return record.message;
    }
    return std::nullopt;
  }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<platform::CapturingSink> sink_ = std::make_shared<platform::CapturingSink>();
  std::shared_ptr<platform::LogSink> previous_;
};

inline platform::Logger daemonLogger() { return {"xyz.quorlin.tarn-daemon", "daemon"}; }

// A caller of the service that is a running process with the given pid and uid.
class FakeCaller final : public ClientConnection {
 public:
  FakeCaller(pid_t pid, uid_t uid) : pid_(pid), uid_(uid) {}
  pid_t processIdentifier() const override { return pid_; }
  uid_t effectiveUserIdentifier() const override { return uid_; }
  gid_t effectiveGroupIdentifier() const override { return uid_; }
  bool peerRunning() const override { return true; }
  void invalidate() override {}
  bool sendDenialNotification(const std::string&, const std::string&) override { return true; }
  bool sendWriteBackFailure(const std::string&, const std::string&) override { return true; }
  void promptForTestDecision(const std::string&,
                             std::function<void(std::optional<std::int64_t>)> answer) override {
    answer(std::nullopt);
  }

 private:
  pid_t pid_;
  uid_t uid_;
};

}  // namespace tarn::daemon::testing
