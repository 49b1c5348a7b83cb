#pragma once

// How new flows reach the filter process: the daemon's event source calls the filter's flow
// service with each network call of a session process and waits, within a bound, for the
// verdict. Its own socket, apart from the filter's service for the daemon, as the original
// platform delivers flows apart from that service.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "log/Log.h"
#include "ne/NetworkExtension.h"
#include "xpc/XPCConnection.h"
#include "xpc/XPCListener.h"
#include "xpc/XPCTyped.h"

namespace tarn::platform::ne {

// "xyz.quorlin.tarn.TarnNetworkExtension.flows." + the build number: a daemon hands flows only to
// a filter of its own build.
std::string flowServiceName(std::string_view buildNumber);

// The wire operation: the flow's JSON (FlowCoding.h), reply true to allow.
class NEFlowProtocol {
 public:
  virtual ~NEFlowProtocol() = default;
  virtual void handleNewFlow(std::string flowJSON, std::function<void(bool)> reply) = 0;
};
const XPCProtocol<NEFlowProtocol>& neFlowProtocol();

// The filter's end: accepts the peers `acceptPeer` allows and passes every flow to `handler`, one
// at a time across connections. A flow that cannot be read is dropped.
class FlowListener {
 public:
  using PeerCheck = std::function<bool(const XPCConnection&)>;
  using Handler = std::function<NEFilterNewFlowVerdict(NEFilterSocketFlow&)>;

  FlowListener(std::string serviceName, PeerCheck acceptPeer, Handler handler, Logger log);
  ~FlowListener();
  FlowListener(const FlowListener&) = delete;
  FlowListener& operator=(const FlowListener&) = delete;

  tl::expected<void, std::string> resume();
  // Stops accepting and ends the connections it accepted.
  void invalidate();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<XPCListener> listener_;
};

// The event source's end: one connection to the flow service, dialled again after it failed.
class FlowClient {
 public:
  enum class Outcome { allowed, dropped, unreachable, timedOut };
  struct Verdict {
    Outcome outcome = Outcome::unreachable;
    pid_t filterPid = 0;  // the process that gave it (0 without one)
  };

  explicit FlowClient(std::string serviceName);
  ~FlowClient();

  // Sends the flow and waits for its verdict until `deadline`; a verdict that comes later is
  // discarded.
  Verdict submit(const NEFilterSocketFlow& flow, std::chrono::steady_clock::time_point deadline);

  const std::string& serviceName() const noexcept { return serviceName_; }

 private:
  std::shared_ptr<XPCConnection> connection();

  const std::string serviceName_;
  std::mutex mutex_;  // guards connection_
  std::shared_ptr<XPCConnection> connection_;
};

std::string_view description(FlowClient::Outcome outcome) noexcept;

}  // namespace tarn::platform::ne
