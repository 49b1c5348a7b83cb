#pragma once

// How new flows reach the filter process: the daemon's event source calls the filter's flow
// service with each network call of a session process and waits, within a bound, for the
// verdict. Its own socket, apart from the filter's service for the daemon, as the original
// platform delivers flows apart from that service.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "log/Log.h"
#include "ne/HostNames.h"
#include "ne/NetworkExtension.h"
#include "xpc/XPCConnection.h"
#include "xpc/XPCListener.h"
#include "xpc/XPCTyped.h"

namespace tarn::platform::ne {

// "xyz.quorlin.tarn.TarnNetworkExtension.flows." + the build number: a daemon hands flows only to
// a filter of its own build.
std::string flowServiceName(std::string_view buildNumber);

// The wire operations. A flow's JSON (FlowCoding.h), replied with: true to allow; the end of the
// verdict's reuse (steady-clock nanoseconds, 0: none), the names' epoch it rests on, and the host
// the flow was reported under (NEFilterNewFlowVerdict::Reuse). And what the event source reads to
// tell whether a reused verdict's names still stand (HostNames::Watch): false with two stand-in
// descriptors when the filter has none.
class NEFlowProtocol {
 public:
  using FlowReply =
      std::function<void(bool allow, std::int64_t reuseUntil, std::uint64_t namesEpoch,
                         std::optional<std::string> reportedHost)>;
  virtual ~NEFlowProtocol() = default;
  virtual void handleNewFlow(std::string flowJSON, FlowReply reply) = 0;
  virtual void namesWatch(std::function<void(bool, SharedFd epoch, SharedFd queue)> reply) = 0;
};
const XPCProtocol<NEFlowProtocol>& neFlowProtocol();

// The filter's end: accepts the peers `acceptPeer` allows and passes every flow to `handler`, one
// at a time across connections. A flow that cannot be read is dropped.
class FlowListener {
 public:
  using PeerCheck = std::function<bool(const XPCConnection&)>;
  using Handler = std::function<NEFilterNewFlowVerdict(NEFilterSocketFlow&)>;
  // The names' watch a client may ask for (none: verdicts are never reused).
  using WatchSource = std::function<std::optional<HostNames::Watch>()>;

  FlowListener(std::string serviceName, PeerCheck acceptPeer, Handler handler, Logger log,
               WatchSource watch = {});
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
    // An allow that may be given again while `stillStands(watch, reuse->namesEpoch)`.
    std::optional<NEFilterNewFlowVerdict::Reuse> reuse;
    std::uint64_t watch = 0;
  };

  explicit FlowClient(std::string serviceName);
  ~FlowClient();

  // Sends the flow and waits for its verdict until `deadline`; a verdict that comes later is
  // discarded.
  Verdict submit(const NEFilterSocketFlow& flow, std::chrono::steady_clock::time_point deadline);

  // Whether a verdict reused under `watch` (Verdict::watch) still stands as far as the filter's
  // host names go: the filter that gave it still runs, no DNS answer waits to be taken in, and
  // the names' epoch is still `namesEpoch`. One system call, no round trip.
  bool stillStands(std::uint64_t watch, std::uint64_t namesEpoch) const;

  const std::string& serviceName() const noexcept { return serviceName_; }

  struct Watch;

 private:
  std::shared_ptr<XPCConnection> connection();
  // The names' watch of the filter at the other end of `used`, asked for once per connection.
  std::shared_ptr<const Watch> watchOf(const std::shared_ptr<XPCConnection>& used,
                                       std::chrono::steady_clock::time_point deadline);

  const std::string serviceName_;
  mutable std::mutex mutex_;  // guards connection_ and watch_
  std::shared_ptr<XPCConnection> connection_;
  std::shared_ptr<const Watch> watch_;
  std::uint64_t lastWatch_ = 0;
};

std::string_view description(FlowClient::Outcome outcome) noexcept;

}  // namespace tarn::platform::ne
