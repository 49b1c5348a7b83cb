#pragma once

#include <functional>
#include <memory>

#include "NECallbackHandler.h"
#include "NEConnection.h"
#include "ProcessTracker.h"

namespace tarn::daemon {

// The report handler's view of the daemon: session policies and process names from the tracker,
// denial notices through `sendDenial` (the session connections), rules to the filter link.
class NECallbackDependenciesImpl final : public NECallbackDependencies {
 public:
  using DenialSender = std::function<void(const std::string& sessionId, const Denial& denial)>;

  NECallbackDependenciesImpl(ProcessTracker& tracker, DenialSender sendDenial,
                             std::weak_ptr<NEConnection> link)
      : tracker_(tracker), sendDenial_(std::move(sendDenial)), link_(std::move(link)) {}

  SessionPolicyRef sessionPolicy(const std::string& sessionId) override {
    return tracker_.sessionPolicy(sessionId);
  }
  void sendDenialNotification(const std::string& sessionId, const Denial& denial) override {
    if (sendDenial_) sendDenial_(sessionId, denial);
  }
  void updateNetworkPolicy(const std::string& sessionId, const PolicyOverride& o) override {
    if (auto link = link_.lock()) link->updateNetworkPolicy(sessionId, o);
  }
  std::optional<std::string> processName(pid_t pid) override { return tracker_.processName(pid); }

 private:
  ProcessTracker& tracker_;
  DenialSender sendDenial_;
  std::weak_ptr<NEConnection> link_;
};

}  // namespace tarn::daemon
