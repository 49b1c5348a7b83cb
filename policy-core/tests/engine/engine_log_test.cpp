/*
 * Checks, through captured log output, that building a PolicyEngine logs how many rules each
 * policy section holds.
 */
#include <gtest/gtest.h>

#include "engine/policy_engine.h"
#include "schema/policy_reader.h"
#include "support/log_capture.h"

namespace tarn::policy {
namespace {

TEST(PolicyEngineLog, CreationCountsTheRulesOfEachSection) {
  auto* capture = tarn::testing::LogCapture::instance();
  if (capture == nullptr) GTEST_SKIP() << "another log destination is installed";
  auto policy = read_policy_yaml(
      "schema_version: 1\nfiles:\n  rules: [{path: /a}, {path: /b}]\nexec:\n  rules: []\n");
  ASSERT_TRUE(policy);
  PolicyEngine engine(*policy);
  auto fields = capture->last("Creating PolicyEngine");
  ASSERT_TRUE(fields);
  // The whole map is compared, so an added or missing field fails too. An empty section (exec) and
  // an absent one (network) both count as 0.
  EXPECT_EQ(
      *fields,
      (std::map<std::string, std::string>{
          {"fs_rules", "2"}, {"net_rules", "0"}, {"exec_rules", "0"}, {"io_device_rules", "0"}}));
}

}  // namespace
}  // namespace tarn::policy
