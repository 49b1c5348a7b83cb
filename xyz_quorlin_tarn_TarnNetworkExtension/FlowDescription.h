#pragma once

// How the filter reads a flow for its judgement and its log line: the remote endpoint as host
// and port texts, the port number, and the transport and direction labels.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TarnShared/OverrideModel.h"
#include "ne/NetworkExtension.h"

namespace tarn::netext {

struct EndpointText {
  std::string host;
  std::string port;
  bool operator==(const EndpointText&) const = default;
};

EndpointText endpointHostPort(const std::optional<platform::ne::NWEndpoint>& endpoint);

// An optional sign and then decimal digits, within 0..65535; anything else is 0.
std::uint16_t portNumber(std::string_view text) noexcept;

// "TCP", "UDP", "sock(<n>)".
std::string transportLabel(std::int32_t socketType);
// "any", "in", "out", "?".
std::string_view directionLabel(std::int64_t direction) noexcept;
// Inbound flows are judged inbound, every other direction outbound.
NetworkDirection policyDirection(std::int64_t direction) noexcept;

}  // namespace tarn::netext
