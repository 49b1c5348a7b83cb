/*
 * Checks, through a capturing sink, that calling init_tracing() twice logs its message at most
 * once and that core log lines reach the platform log.
 */
#include "tracing.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "log/Log.h"
#include "logging/logging.h"

namespace tarn::bridge {
namespace {

TEST(Tracing, ConnectsTheCoreToTheUnifiedLogOnce) {
  auto capture = std::make_shared<tarn::platform::CapturingSink>();
  tarn::platform::setLogSink(capture);
  init_tracing();
  init_tracing();
  TARN_LOG(Warn, "Failed to open audit log file: x", {{"path", "/a"}});
  TARN_LOG(Debug, "hidden at the default level");
  auto records = capture->records();
  // Detached before the assertions, since a failing ASSERT returns early.
  tarn::platform::setLogSink(nullptr);

  auto initialized = std::count_if(records.begin(), records.end(), [](const auto& r) {
    return r.message == "Tarn policy engine tracing initialized";
  });
  EXPECT_LE(initialized, 1);
  ASSERT_FALSE(records.empty());
  // The Debug line was logged after the warning, so finding the warning last also shows that Debug
  // was dropped.
  const auto& last = records.back();
  EXPECT_EQ(last.subsystem, "xyz.quorlin.tarn.policy");
  EXPECT_EQ(last.category, "core");
  EXPECT_EQ(last.message, "Failed to open audit log file: x path=/a");
}

}  // namespace
}  // namespace tarn::bridge
