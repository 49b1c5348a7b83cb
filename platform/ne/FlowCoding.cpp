/*
 * Writes a socket flow as one JSON object and reads it back with checks on the fields.
 * encodeSocketFlow adds the required numbers, then the optional fields that are set, passing the
 * endpoint variant to EndpointWriter. decodeSocketFlow goes the opposite way through stringAt,
 * integerAt and readEndpoint, which return a failure text for a field that does not fit; the first
 * failure tested ends the decoding. The two sides must use the same keys and kind words, so a
 * change to one needs the matching change in the other.
 */
#include "ne/FlowCoding.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "xpc/Base64.h"

namespace tarn::platform::ne {
namespace {

using json = nlohmann::json;

// These words go into the JSON, and hostKindOf reads them back by trying this function on each
// kind, so a new kind needs a case here and a place in that list.
constexpr std::string_view hostKindText(NWHostEndpoint::HostKind kind) noexcept {
  switch (kind) {
    case NWHostEndpoint::HostKind::name:
      return "name";
    case NWHostEndpoint::HostKind::ipv4:
      return "ipv4";
    case NWHostEndpoint::HostKind::ipv6:
      return "ipv6";
    case NWHostEndpoint::HostKind::other:
      return "other";
  }
  return "other";
}

std::optional<NWHostEndpoint::HostKind> hostKindOf(std::string_view text) noexcept {
  for (auto kind : {NWHostEndpoint::HostKind::name, NWHostEndpoint::HostKind::ipv4,
                    NWHostEndpoint::HostKind::ipv6, NWHostEndpoint::HostKind::other}) {
    if (hostKindText(kind) == text) return kind;
  }
  return std::nullopt;
}

struct EndpointWriter {
  json operator()(const NWHostEndpoint& e) const {
    return {{"host", {{"kind", hostKindText(e.kind)}, {"host", e.host}, {"port", e.port}}}};
  }
  json operator()(const NWServiceEndpoint& e) const {
    return {{"service", {{"name", e.name}, {"type", e.type}, {"domain", e.domain}}}};
  }
  json operator()(const NWUnixEndpoint& e) const { return {{"unix", {{"path", e.path}}}}; }
  json operator()(const NWURLEndpoint& e) const {
    json body = {{"url", e.url}};
    if (e.host) body["host"] = *e.host;
    if (e.port) body["port"] = *e.port;
    return {{"url", std::move(body)}};
  }
  // The body is an explicit empty object because readEndpoint refuses a body that is not an
  // object.
  json operator()(const NWOpaqueEndpoint&) const { return {{"opaque", json::object()}}; }
  json operator()(const NWUnknownEndpoint&) const { return {{"unknown", json::object()}}; }
};

using Failure = tl::unexpected<std::string>;

tl::expected<std::string, std::string> stringAt(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return Failure(std::string("\"") + key + "\" is not a string");
  }
  return it->get<std::string>();
}

template <typename Int>
tl::expected<Int, std::string> integerAt(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) {
    return Failure(std::string("\"") + key + "\" is not an integer");
  }
  // nlohmann::json stores a parsed integer without a minus sign as unsigned and one with it as
  // signed, so each form has its own range test. For a port, 70000 is above 65535 and is refused
  // here; -1 takes the branch below and is refused as less than 0. A number such as 443.0 is a
  // float and has already failed.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return Failure(std::string("\"") + key + "\" is out of range");
    }
    return static_cast<Int>(v);
  }
  const auto v = it->get<std::int64_t>();
  // The upper limit is compared as unsigned, and only after v is known to be positive, since a
  // negative v would convert to a huge value.
  if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
      (v > 0 && static_cast<std::uint64_t>(v) > std::numeric_limits<Int>::max())) {
    return Failure(std::string("\"") + key + "\" is out of range");
  }
  return static_cast<Int>(v);
}

tl::expected<NWEndpoint, std::string> readEndpoint(const json& value) {
  // Exactly one member is allowed because its key names the kind; with two, the choice would be
  // open.
  if (!value.is_object() || value.size() != 1) return Failure("the endpoint has not one kind");
  // The key and value through an iterator of the object itself: an items() proxy is a temporary.
  const auto entry = value.begin();
  const std::string& kind = entry.key();
  const json& body = entry.value();
  if (!body.is_object()) return Failure("the endpoint's body is not an object");
  if (kind == "host") {
    auto kindText = stringAt(body, "kind");
    auto host = stringAt(body, "host");
    auto port = integerAt<std::uint16_t>(body, "port");
    if (!kindText) return Failure(kindText.error());
    if (!host) return Failure(host.error());
    if (!port) return Failure(port.error());
    auto hostKind = hostKindOf(*kindText);
    if (!hostKind) return Failure("unknown host kind \"" + *kindText + "\"");
    return NWHostEndpoint{*hostKind, std::move(*host), *port};
  }
  if (kind == "service") {
    auto name = stringAt(body, "name");
    auto type = stringAt(body, "type");
    auto domain = stringAt(body, "domain");
    if (!name || !type || !domain) return Failure("a service endpoint needs name, type, domain");
    return NWServiceEndpoint{std::move(*name), std::move(*type), std::move(*domain)};
  }
  if (kind == "unix") {
    auto path = stringAt(body, "path");
    if (!path) return Failure(path.error());
    return NWUnixEndpoint{std::move(*path)};
  }
  if (kind == "url") {
    auto url = stringAt(body, "url");
    if (!url) return Failure(url.error());
    NWURLEndpoint endpoint{std::move(*url), std::nullopt, std::nullopt};
    // Presence is asked first so that an absent host stays unset, while one that is there with the
    // wrong type, null included, fails the whole endpoint.
    if (body.contains("host")) {
      auto host = stringAt(body, "host");
      if (!host) return Failure(host.error());
      endpoint.host = std::move(*host);
    }
    if (body.contains("port")) {
      auto port = integerAt<std::uint16_t>(body, "port");
      if (!port) return Failure(port.error());
      endpoint.port = *port;
    }
    return endpoint;
  }
  if (kind == "opaque") return NWOpaqueEndpoint{};
  if (kind == "unknown") return NWUnknownEndpoint{};
  return Failure("unknown endpoint kind \"" + kind + "\"");
}

}  // namespace

std::string encodeSocketFlow(const NEFilterSocketFlow& flow) {
  json out = {{"direction", flow.direction},
              {"socketFamily", flow.socketFamily},
              {"socketType", flow.socketType},
              {"socketProtocol", flow.socketProtocol}};
  if (flow.sourceAppAuditToken) out["auditToken"] = encodeBase64(*flow.sourceAppAuditToken);
  if (flow.remoteFlowEndpoint) {
    out["remoteEndpoint"] = std::visit(EndpointWriter{}, *flow.remoteFlowEndpoint);
  }
  if (flow.remoteHostname) out["remoteHostname"] = *flow.remoteHostname;
  // Without the replace handler, dump throws on a string that is not valid UTF-8. With it the bad
  // bytes become U+FFFD, so such a path or host reaches the reader altered but the flow is still
  // sent.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

tl::expected<NEFilterSocketFlow, std::string> decodeSocketFlow(std::string_view text) {
  // The last argument turns exceptions off: text that does not parse gives a discarded value,
  // tested on the next line.
  const json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return Failure("the flow is not a JSON object");
  NEFilterSocketFlow flow;
  auto direction = integerAt<std::int64_t>(value, "direction");
  auto family = integerAt<std::int32_t>(value, "socketFamily");
  auto type = integerAt<std::int32_t>(value, "socketType");
  auto protocol = integerAt<std::int32_t>(value, "socketProtocol");
  if (!direction) return Failure(direction.error());
  if (!family) return Failure(family.error());
  if (!type) return Failure(type.error());
  if (!protocol) return Failure(protocol.error());
  flow.direction = *direction;
  flow.socketFamily = *family;
  flow.socketType = *type;
  flow.socketProtocol = *protocol;
  // From here on the fields are optional: absent leaves the member unset, but present and
  // unreadable refuses the whole flow.
  if (value.contains("auditToken")) {
    auto text64 = stringAt(value, "auditToken");
    if (!text64) return Failure(text64.error());
    auto bytes = decodeBase64(*text64);
    if (!bytes) return Failure("\"auditToken\" is not Base64");
    flow.sourceAppAuditToken = std::move(*bytes);
  }
  if (value.contains("remoteEndpoint")) {
    auto endpoint = readEndpoint(value.at("remoteEndpoint"));
    if (!endpoint) return Failure(endpoint.error());
    flow.remoteFlowEndpoint = std::move(*endpoint);
  }
  if (value.contains("remoteHostname")) {
    auto name = stringAt(value, "remoteHostname");
    if (!name) return Failure(name.error());
    flow.remoteHostname = std::move(*name);
  }
  return flow;
}

}  // namespace tarn::platform::ne
