/*
 * Sends socket flows through encodeSocketFlow and decodeSocketFlow and checks that nothing is
 * lost, that absent values are not made up, and that JSON which does not fit is refused with a
 * telling error. The decoder returns either a flow or an error text, so the tests check which one
 * they have before using it.
 */
#include <gtest/gtest.h>

#include "ne/FlowCoding.h"

namespace tarn::platform::ne {
namespace {

// Family, type and protocol get different numbers, so that a mix-up between these fields would
// show. The audit token and the host name stay unset, which the test of absent values relies on.
NEFilterSocketFlow flowTo(std::optional<NWEndpoint> endpoint) {
  NEFilterSocketFlow flow;
  flow.remoteFlowEndpoint = std::move(endpoint);
  flow.direction = NETrafficDirectionOutbound;
  flow.socketFamily = 2;
  flow.socketType = 1;
  flow.socketProtocol = 6;
  return flow;
}

TEST(FlowCoding, EveryEndpointKindSurvivesTheWire) {
  // Besides the kinds themselves, the list holds the edges: no endpoint, ports 0 and 65535, an
  // empty host, an address with a zone, and a URL with neither host nor port.
  const std::vector<std::optional<NWEndpoint>> endpoints = {
      std::nullopt,
      NWHostEndpoint{NWHostEndpoint::HostKind::name, "api.example.test", 443},
      NWHostEndpoint{NWHostEndpoint::HostKind::ipv4, "198.51.100.7", 80},
      NWHostEndpoint{NWHostEndpoint::HostKind::ipv6, "fe80::1%eth0", 65535},
      NWHostEndpoint{NWHostEndpoint::HostKind::other, "", 0},
      NWServiceEndpoint{"printer", "_ipp._tcp", "local."},
      NWUnixEndpoint{"/run/x.sock"},
      NWURLEndpoint{"https://example.test:8443/a", "example.test", 8443},
      NWURLEndpoint{"file:///x", std::nullopt, std::nullopt},
      NWOpaqueEndpoint{},
      NWUnknownEndpoint{},
  };
  for (const auto& endpoint : endpoints) {
    NEFilterSocketFlow flow = flowTo(endpoint);
    // Bytes of 0xAB are not valid UTF-8, so the token cannot cross as plain JSON text.
    flow.sourceAppAuditToken = std::vector<std::uint8_t>(32, 0xAB);
    flow.remoteHostname = "name.test";
    auto back = decodeSocketFlow(encodeSocketFlow(flow));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->remoteFlowEndpoint, endpoint);
    EXPECT_EQ(back->sourceAppAuditToken, flow.sourceAppAuditToken);
    EXPECT_EQ(back->remoteHostname, flow.remoteHostname);
    EXPECT_EQ(back->direction, flow.direction);
    EXPECT_EQ(back->socketFamily, 2);
    EXPECT_EQ(back->socketType, 1);
    EXPECT_EQ(back->socketProtocol, 6);
  }
}

// An absent value must come back as absent and not as an empty token or name.
TEST(FlowCoding, AbsentValuesStayAbsent) {
  auto back = decodeSocketFlow(encodeSocketFlow(flowTo(std::nullopt)));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->sourceAppAuditToken);
  EXPECT_FALSE(back->remoteHostname);
  EXPECT_FALSE(back->remoteFlowEndpoint);
}

TEST(FlowCoding, RefusesWhatDoesNotFit) {
  // The required fields without the braces. A case adds the braces and one optional part, so the
  // refusal comes from that part.
  const char* base = R"("direction":2,"socketFamily":2,"socketType":1,"socketProtocol":6)";
  // The numbers lie just or well past their range: 4294967296 is 2^32, one more than 32 bits hold,
  // and port 70000 exceeds 65535. An endpoint with both "unix" and "opaque" is refused because it
  // must name a single kind.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "the flow is not a JSON object"},
      {"{", "the flow is not a JSON object"},
      {R"({"socketFamily":2,"socketType":1,"socketProtocol":6})", "\"direction\""},
      {R"({"direction":"out","socketFamily":2,"socketType":1,"socketProtocol":6})",
       "\"direction\""},
      {R"({"direction":2,"socketFamily":4294967296,"socketType":1,"socketProtocol":6})",
       "out of range"},
      {"{" + std::string(base) + R"(,"auditToken":"***"})", "Base64"},
      {"{" + std::string(base) + R"(,"remoteEndpoint":{"host":{"kind":"v4","host":"x","port":1}}})",
       "unknown host kind"},
      {"{" + std::string(base) +
           R"(,"remoteEndpoint":{"host":{"kind":"ipv4","host":"x","port":70000}}})",
       "out of range"},
      {"{" + std::string(base) + R"(,"remoteEndpoint":{"tunnel":{}}})", "unknown endpoint kind"},
      {"{" + std::string(base) + R"(,"remoteEndpoint":{"unix":{},"opaque":{}}})", "not one kind"},
      {"{" + std::string(base) + R"(,"remoteHostname":7})", "\"remoteHostname\""},
  };
  for (const auto& [json, expected] : cases) {
    auto flow = decodeSocketFlow(json);
    ASSERT_FALSE(flow) << json;
    // Looks for a part of the message, so the wording around it may change without breaking the
    // test.
    EXPECT_NE(flow.error().find(expected), std::string::npos) << json << ": " << flow.error();
  }
}

}  // namespace
}  // namespace tarn::platform::ne
