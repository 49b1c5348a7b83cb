#pragma once

// The daemon's server of the filter's reports: every judged flow of a session comes back here.
// A flow that an observe mode let through becomes a permanent allow rule of the session; a flow
// that no rule decided becomes a network denial notice for the session's program, naming the
// address beside a host name the flow was judged by. Every report is written to the audit log.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "SessionPolicyRef.h"
#include "TarnShared/Denial.h"
#include "TarnShared/OverrideModel.h"
#include "TarnShared/XPCProtocols.h"
#include "log/Log.h"

namespace tarn::daemon {

// What the handler needs of the rest of the daemon.
class NECallbackDependencies {
 public:
  virtual ~NECallbackDependencies() = default;
  virtual SessionPolicyRef sessionPolicy(const std::string& sessionId) = 0;
  virtual void sendDenialNotification(const std::string& sessionId, const Denial& denial) = 0;
  virtual void updateNetworkPolicy(const std::string& sessionId, const PolicyOverride& o) = 0;
  virtual std::optional<std::string> processName(pid_t pid) = 0;
};

class NECallbackHandler final : public NEDaemonCallbackProtocol {
 public:
  explicit NECallbackHandler(platform::Logger log) : log_(std::move(log)) {}

  void setDependencies(std::shared_ptr<NECallbackDependencies> dependencies);

  void reportNetworkConnectionWithSessionId(std::string sessionId, std::string host,
                                            std::uint16_t port, std::int32_t pid,
                                            std::int64_t decision, bool observed,
                                            std::string address, ReplyBlock<bool> reply) override;

 private:
  std::shared_ptr<NECallbackDependencies> dependencies() const;

  platform::Logger log_;
  mutable std::mutex mutex_;  // guards dependencies_
  std::shared_ptr<NECallbackDependencies> dependencies_;
};

// The host a learned rule names: an IPv6 address without its zone ("fe80::1%eth0" is learned as
// "fe80::1", which the policy's host patterns can hold and which the engine matches the zoned
// address against); any other host as it is.
std::string learnableHost(const std::string& host);

}  // namespace tarn::daemon
