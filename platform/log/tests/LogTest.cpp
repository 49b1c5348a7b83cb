#include "log/Log.h"

#include <gtest/gtest.h>

namespace tarn::platform {
namespace {

TEST(Log, CapturingSinkKeepsSubsystemCategoryAndLevel) {
  auto capture = std::make_shared<CapturingSink>();
  setLogSink(capture);
  Logger logger("xyz.quorlin.tarn.policy", "core");
  logger.info("Tarn policy engine tracing initialized");
  logger.error("broken");
  auto records = capture->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].subsystem, "xyz.quorlin.tarn.policy");
  EXPECT_EQ(records[0].category, "core");
  EXPECT_EQ(records[0].level, LogLevel::Info);
  EXPECT_EQ(records[0].message, "Tarn policy engine tracing initialized");
  EXPECT_TRUE(capture->contains("xyz.quorlin.tarn.policy", "broken"));
  setLogSink(nullptr);  // back to the default destination
  EXPECT_NE(logSink(), capture);
}

}  // namespace
}  // namespace tarn::platform
