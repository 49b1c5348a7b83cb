#pragma once

// What the filter's tests share: audit tokens of real processes, flows, override JSON.

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "TarnShared/OverrideModel.h"
#include "TarnShared/XPCProtocols.h"
#include "es/linux/ProcessInfo.h"
#include "ne/NetworkExtension.h"

namespace tarn::netext::testing {

using platform::ne::NEFilterSocketFlow;
using platform::ne::NWEndpoint;
using platform::ne::NWHostEndpoint;

// The audit token of a live process, as the event source builds it.
inline std::vector<std::uint8_t> tokenOf(pid_t pid) {
  std::vector<std::uint8_t> bytes(32);
  if (auto token = platform::tokenOf(pid)) std::memcpy(bytes.data(), token->data(), 32);
  return bytes;
}

// The same pid, but another process instance (a later start time).
inline std::vector<std::uint8_t> reusedPid(std::vector<std::uint8_t> token) {
  token[24] ^= 0x5A;
  return token;
}

inline NEFilterSocketFlow flowFrom(
    pid_t pid, NWEndpoint endpoint,
    std::int64_t direction = platform::ne::NETrafficDirectionOutbound,
    std::int32_t socketType = 1) {
  NEFilterSocketFlow flow;
  flow.sourceAppAuditToken = tokenOf(pid);
  flow.remoteFlowEndpoint = std::move(endpoint);
  flow.direction = direction;
  flow.socketType = socketType;
  return flow;
}

inline NWEndpoint ipv4(const std::string& address, std::uint16_t port) {
  return NWHostEndpoint{NWHostEndpoint::HostKind::ipv4, address, port};
}

inline Bytes networkOverride(const std::string& host, std::uint16_t port, RuleLifetime lifetime,
                             PolicyAction action = PolicyAction::allow) {
  PolicyOverride o;
  o.action = action;
  o.lifetime = lifetime;
  o.rule = NetworkRule{host, action, std::vector<std::uint16_t>{port}, {}, {}, {}};
  o.timestamp = Date::now();
  return bytesOf(encodePolicyOverride(o));
}

}  // namespace tarn::netext::testing
