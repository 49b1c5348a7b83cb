// The daemon and the filter each declare the filter's service; the wire contract is the set of
// selectors with their argument and reply types, and both must state the same one.

#include <gtest/gtest.h>

#include "NEServiceProtocol.h"
#include "NetworkExtensionProtocol.h"

namespace tarn::daemon {
namespace {

TEST(ProtocolContract, TheDaemonAndTheFilterDeclareOneService) {
  const auto& daemonSide = networkExtensionProtocol().interface()->methods();
  const auto& filterSide = netext::networkExtensionProtocol().interface()->methods();
  ASSERT_EQ(daemonSide.size(), 8u);
  ASSERT_EQ(filterSide.size(), daemonSide.size());
  for (const auto& [selector, method] : daemonSide) {
    const auto other = filterSide.find(selector);
    ASSERT_NE(other, filterSide.end()) << selector;
    EXPECT_EQ(method.arguments, other->second.arguments) << selector;
    EXPECT_EQ(method.reply, other->second.reply) << selector;
    EXPECT_EQ(method.oneWay, other->second.oneWay) << selector;
  }
  using platform::XPCType;
  const auto& registration =
      daemonSide.at("registerSession:networkPolicyJSON:sandboxMode:withReply:");
  EXPECT_EQ(registration.arguments,
            (std::vector<XPCType>{XPCType::string, XPCType::bytes, XPCType::int64}));
  EXPECT_EQ(registration.reply, std::vector<XPCType>{XPCType::boolean});
  EXPECT_EQ(daemonSide.at("updateSessionPIDs:pids:withReply:").arguments,
            (std::vector<XPCType>{XPCType::string, XPCType::int32List}));
  EXPECT_EQ(daemonSide.at("changeSessionPIDs:added:removed:withReply:").arguments,
            (std::vector<XPCType>{XPCType::string, XPCType::int32List, XPCType::int32List}));
  EXPECT_EQ(daemonSide.at("getBuildNumberWithReply:").reply, std::vector<XPCType>{XPCType::string});
}

}  // namespace
}  // namespace tarn::daemon
