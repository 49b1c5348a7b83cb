/*
 * Turns the raw parts of a network flow into text and policy values. Endpoints become host and
 * port strings, with placeholders in angle brackets where no host is known, and port text can be
 * parsed back into a number. The functions keep no state, so they can be called in any order.
 */
#include "FlowDescription.h"

#include <charconv>
#include <type_traits>

namespace tarn::netext {
namespace {

using namespace platform::ne;

// Needs an overload for each endpoint alternative, or the std::visit below does not compile.
struct HostPort {
  EndpointText operator()(const NWHostEndpoint& e) const {
    const bool known = e.kind == NWHostEndpoint::HostKind::name ||
                       e.kind == NWHostEndpoint::HostKind::ipv4 ||
                       e.kind == NWHostEndpoint::HostKind::ipv6;
    return {known ? e.host : "<host>", std::to_string(e.port)};
  }
  EndpointText operator()(const NWServiceEndpoint& e) const {
    return {e.name + "." + e.type + "." + e.domain, "0"};
  }
  EndpointText operator()(const NWUnixEndpoint& e) const { return {e.path, "unix"}; }
  EndpointText operator()(const NWURLEndpoint& e) const {
    return {e.host ? *e.host : "<url>", e.port ? std::to_string(*e.port) : "0"};
  }
  EndpointText operator()(const NWOpaqueEndpoint&) const { return {"<opaque>", "0"}; }
  EndpointText operator()(const NWUnknownEndpoint&) const { return {"<unknown>", "0"}; }
};

}  // namespace

EndpointText endpointHostPort(const std::optional<NWEndpoint>& endpoint) {
  if (!endpoint) return {"<none>", "<none>"};
  return std::visit(HostPort{}, *endpoint);
}

std::uint16_t portNumber(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) return 0;
  // "-0" is zero; any other negative number does not fit.
  if (negative && value != 0) return 0;
  return static_cast<std::uint16_t>(value);
}

std::string transportLabel(std::int32_t socketType) {
  switch (socketType) {
    case 1:
      return "TCP";
    case 2:
      return "UDP";
    default:
      return "sock(" + std::to_string(socketType) + ")";
  }
}

std::string_view directionLabel(std::int64_t direction) noexcept {
  switch (direction) {
    case NETrafficDirectionAny:
      return "any";
    case NETrafficDirectionInbound:
      return "in";
    case NETrafficDirectionOutbound:
      return "out";
    default:
      return "?";
  }
}

// Any direction but inbound, including "any" and unknown values, is judged as outbound.
NetworkDirection policyDirection(std::int64_t direction) noexcept {
  return direction == NETrafficDirectionInbound ? NetworkDirection::inbound
                                                : NetworkDirection::outbound;
}

}  // namespace tarn::netext
