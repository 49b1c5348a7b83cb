// The daemon calls the filter's service through the filter's own declaration; the wire contract
// is the set of selectors with their argument and reply types.

#include <gtest/gtest.h>

#include "NetworkExtensionProtocol.h"

namespace tarn::daemon {
namespace {

TEST(ProtocolContract, TheFiltersServiceKeepsItsWireContract) {
  const auto& daemonSide = netext::networkExtensionProtocol().interface()->methods();
  ASSERT_EQ(daemonSide.size(), 8u);
  for (const auto& [selector, method] : daemonSide) EXPECT_FALSE(method.oneWay) << selector;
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
