/*
 * Plays both starts of the app in one process, on a private runtime directory: a claim with a
 * message handler stands for the first start, and a forward call for the second, handing over its
 * URLs. A stub peer check fixes the verdict, so each test can tell whether the handler was
 * reached.
 */
#include "SingleInstance.h"

#include <gtest/gtest.h>

#include <mutex>

#include "AppTestSupport.h"
#include "XPCTestSupport.h"

namespace tarn::app {
namespace {

XPCVerificationResult acceptAll(const platform::XPCConnection&, const platform::Logger&) {
  return XPCVerificationResult::of(XPCVerificationResult::Kind::success);
}
XPCVerificationResult refuseAll(const platform::XPCConnection&, const platform::Logger&) {
  return XPCVerificationResult::of(XPCVerificationResult::Kind::teamMismatch);
}

TEST(SingleInstanceIntegrationTest, ASecondStartHandsItsURLsToTheFirst) {
  platform::testing::RuntimeDirectory runtime;
  std::mutex mutex;
  std::vector<std::vector<std::string>> received;
  auto first = SingleInstance::claim(
      [&](std::vector<std::string> urls) {
        // Both sides lock, so the test does not depend on which thread runs the handler.
        std::lock_guard guard(mutex);
        received.push_back(std::move(urls));
      },
      acceptAll);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(SingleInstance::claim([](auto) {}, acceptAll));

  EXPECT_TRUE(forwardToRunningInstance({"tarn://prompt/x"}));
  // An empty list is delivered too, as the empty second entry below.
  EXPECT_TRUE(forwardToRunningInstance({}));
  {
    std::lock_guard guard(mutex);
    EXPECT_EQ(received, (std::vector<std::vector<std::string>>{{"tarn://prompt/x"}, {}}));
  }
  // Giving up the claim leaves nobody to forward to.
  first->reset();
  EXPECT_FALSE(forwardToRunningInstance({"tarn://prompt/y"}));
}

TEST(SingleInstanceIntegrationTest, APeerThatFailsTheCheckIsNotHeard) {
  platform::testing::RuntimeDirectory runtime;
  bool heard = false;
  auto first = SingleInstance::claim([&](auto) { heard = true; }, refuseAll);
  ASSERT_TRUE(first);
  EXPECT_FALSE(forwardToRunningInstance({"tarn://prompt/x"}));
  EXPECT_FALSE(heard);
}

}  // namespace
}  // namespace tarn::app
