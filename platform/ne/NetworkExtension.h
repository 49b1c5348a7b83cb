#pragma once

// Our stand-in for the content-filter provider interface: the flows a filter is shown, the
// verdicts it gives, and the provider base class it implements. On Linux the daemon's event
// source hands each network call of a session process to the filter process as a new socket
// flow (see FlowDelivery.h); the provider answers it synchronously.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarn::platform::ne {

// The remote end of a flow, in the kinds a filter tells apart.
struct NWHostEndpoint {
  enum class HostKind : std::uint8_t { name, ipv4, ipv6, other };
  HostKind kind = HostKind::name;
  std::string host;  // the name, or the address in its standard textual form
  std::uint16_t port = 0;
  bool operator==(const NWHostEndpoint&) const = default;
};
struct NWServiceEndpoint {
  std::string name;
  std::string type;
  std::string domain;
  bool operator==(const NWServiceEndpoint&) const = default;
};
struct NWUnixEndpoint {
  std::string path;
  bool operator==(const NWUnixEndpoint&) const = default;
};
struct NWURLEndpoint {
  std::string url;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  bool operator==(const NWURLEndpoint&) const = default;
};
struct NWOpaqueEndpoint {
  bool operator==(const NWOpaqueEndpoint&) const = default;
};
// A kind this interface does not name.
struct NWUnknownEndpoint {
  bool operator==(const NWUnknownEndpoint&) const = default;
};

using NWEndpoint = std::variant<NWHostEndpoint, NWServiceEndpoint, NWUnixEndpoint, NWURLEndpoint,
                                NWOpaqueEndpoint, NWUnknownEndpoint>;

// The flow's direction as the system reports it; other values can arrive and are kept as they
// are.
inline constexpr std::int64_t NETrafficDirectionAny = 0;
inline constexpr std::int64_t NETrafficDirectionInbound = 1;
inline constexpr std::int64_t NETrafficDirectionOutbound = 2;

// The size of an audit token: eight 32-bit words, the pid at index 5.
inline constexpr std::size_t kAuditTokenBytes = 32;

// A new flow. Only socket flows carry endpoints; a filter allows any other kind untouched.
class NEFilterFlow {
 public:
  virtual ~NEFilterFlow() = default;

  // The audit token of the process that opened the flow, as its 32 bytes, when the system has
  // one.
  std::optional<std::vector<std::uint8_t>> sourceAppAuditToken;
  std::int64_t direction = NETrafficDirectionAny;
};

class NEFilterSocketFlow final : public NEFilterFlow {
 public:
  std::optional<NWEndpoint> remoteFlowEndpoint;
  // The name the process resolved the remote address from, when the system knows it.
  std::optional<std::string> remoteHostname;
  // Whether a DNS answer the machine received gave remoteHostname; a name only the hosts file
  // gives is no sign that the process asked for it.
  bool remoteHostnameAnswered = false;
  // Linux: whether the remote address is one of the machine's configured name servers.
  bool remoteIsNameServer = false;
  std::int32_t socketFamily = 0;
  std::int32_t socketType = 0;  // SOCK_STREAM 1, SOCK_DGRAM 2, ...
  std::int32_t socketProtocol = 0;
};

class NEFilterNewFlowVerdict {
 public:
  static NEFilterNewFlowVerdict allowVerdict() noexcept { return NEFilterNewFlowVerdict(false); }
  static NEFilterNewFlowVerdict dropVerdict() noexcept { return NEFilterNewFlowVerdict(true); }
  bool drops() const noexcept { return drop_; }
  bool operator==(const NEFilterNewFlowVerdict&) const = default;

  // Linux: an allow that the daemon may give again, without asking, to the same session's flows
  // to the same endpoint in the same direction while nothing it rests on changes: the session's
  // policy as the daemon last told it, the host names (`namesEpoch`) and the time (`until`).
  // Only a verdict the policy itself gave, that used up no once-only rule and learnt nothing.
  struct Reuse {
    std::optional<std::string> reportedHost;  // the host the flow was reported under, if it was
    std::uint64_t namesEpoch = 0;
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
    bool operator==(const Reuse&) const = default;
  };
  std::optional<Reuse> reuse;

 private:
  explicit NEFilterNewFlowVerdict(bool drop) noexcept : drop_(drop) {}
  bool drop_;
};

// Why the system stops a filter.
enum class NEProviderStopReason : std::uint8_t { none, userInitiated, providerFailed };
std::string_view description(NEProviderStopReason reason) noexcept;

// What a content filter implements. The system creates one provider, starts it, hands it every
// new flow on its flow queue (one at a time) and stops it.
class NEFilterDataProvider {
 public:
  virtual ~NEFilterDataProvider() = default;
  // The completion carries an error text when the filter cannot start.
  virtual void startFilterWithCompletionHandler(
      std::function<void(std::optional<std::string> error)> completion) = 0;
  virtual void stopFilterWithReason(NEProviderStopReason reason,
                                    std::function<void()> completion) = 0;
  // Decides a new flow at once; the verdict is final for the flow.
  virtual NEFilterNewFlowVerdict handleNewFlow(const NEFilterFlow& flow) = 0;
};

}  // namespace tarn::platform::ne
