/*
 * Fixed tables pin down how FlowDescription.h turns port texts, socket types and direction numbers
 * into values and labels, including out-of-range input.
 */
#include "FlowDescription.h"

#include <gtest/gtest.h>

namespace tarn::netext {
namespace {

TEST(FlowDescription, PortTexts) {
  // Zero is the answer both for the port "0" and for text that gives no port: "65536" is one too
  // high and "0x50" is not decimal. A leading plus or zero is accepted, so "+80" and "080" give
  // 80.
  const std::vector<std::pair<std::string, std::uint16_t>> cases = {
      {"443", 443}, {"0", 0},      {"65535", 65535}, {"65536", 0}, {"+80", 80},
      {"-0", 0},    {"-1", 0},     {"", 0},          {"+", 0},     {"8 0", 0},
      {"0x50", 0},  {"<none>", 0}, {"unix", 0},      {"080", 80},  {"99999999999999999999", 0},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(portNumber(text), port) << text;
}

TEST(FlowDescription, Labels) {
  EXPECT_EQ(transportLabel(1), "TCP");
  EXPECT_EQ(transportLabel(2), "UDP");
  EXPECT_EQ(transportLabel(3), "sock(3)");
  EXPECT_EQ(transportLabel(-1), "sock(-1)");
  EXPECT_EQ(directionLabel(0), "any");
  EXPECT_EQ(directionLabel(1), "in");
  EXPECT_EQ(directionLabel(2), "out");
  EXPECT_EQ(directionLabel(3), "?");
  EXPECT_EQ(policyDirection(1), NetworkDirection::inbound);
  // Anything but 1 counts as outbound here, even 0, which directionLabel calls "any".
  EXPECT_EQ(policyDirection(0), NetworkDirection::outbound);
  EXPECT_EQ(policyDirection(2), NetworkDirection::outbound);
  EXPECT_EQ(policyDirection(-4), NetworkDirection::outbound);
}

}  // namespace
}  // namespace tarn::netext
