/*
 * Pins the numbers and texts of the enumerations that cross the XPC boundary, and the three
 * outcomes of XPCResult. Conversions are checked from raw integers to optional values and in round
 * trips between the XPC, native and FFI forms, so renumbering one form without the others fails
 * here.
 */
#include "TarnShared/XPCEnumerations.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace tarn {
namespace {

TEST(XPCEnumerations, OnlyListedRawValuesMakeAValue) {
  // The range overshoots both ends of all five enumerations: the largest accepted value is 4, so 5
  // and 6 must give an empty optional everywhere.
  for (std::int64_t raw = -2; raw <= 6; ++raw) {
    EXPECT_EQ(policyDecisionFromRawValue(raw).has_value(), raw >= 0 && raw <= 2) << raw;
    EXPECT_EQ(sandboxModeFromRawValue(raw).has_value(), raw >= 0 && raw <= 2) << raw;
    EXPECT_EQ(xpcFileOperationFromRawValue(raw).has_value(), raw >= 0 && raw <= 4) << raw;
    EXPECT_EQ(xpcNetworkDirectionFromRawValue(raw).has_value(), raw >= 0 && raw <= 1) << raw;
    EXPECT_EQ(xpcNetworkTransportFromRawValue(raw).has_value(), raw >= 0 && raw <= 1) << raw;
  }
  // Cut to 32 bits, 1 << 32 becomes 0, a listed value, so a conversion that narrowed before
  // checking the range would accept it.
  for (std::int64_t raw : {INT64_MIN, INT64_MAX, std::int64_t{1} << 32}) {
    EXPECT_FALSE(policyDecisionFromRawValue(raw));
    EXPECT_FALSE(xpcFileOperationFromRawValue(raw));
  }
}

TEST(XPCEnumerations, TextsAndConversions) {
  EXPECT_EQ(description(PolicyDecision::allow), "allow");
  EXPECT_EQ(description(PolicyDecision::unknown), "unknown");
  EXPECT_EQ(description(XPCSandboxMode::observeOverwrite), "observe+overwrite");
  EXPECT_EQ(description(XPCSandboxMode::sandbox), "sandbox");
  for (auto op : {FileOperation::read, FileOperation::write, FileOperation::create,
                  FileOperation::delete_, FileOperation::rename}) {
    EXPECT_EQ(fileOperation(xpcFileOperation(op)), op);
    EXPECT_EQ(rawValue(xpcFileOperation(op)), static_cast<std::int64_t>(op));
  }
  EXPECT_EQ(rawValue(xpcFileOperation(FileOperation::rename)), 4);
  EXPECT_EQ(fileOperation(*xpcFileOperationFromRawValue(4)), FileOperation::rename);
  for (auto d : {NetworkDirection::inbound, NetworkDirection::outbound}) {
    EXPECT_EQ(networkDirection(xpcNetworkDirection(d)), d);
  }
  for (auto m :
       {XPCSandboxMode::sandbox, XPCSandboxMode::observe, XPCSandboxMode::observeOverwrite}) {
    EXPECT_EQ(sandboxModeFromFfi(ffi(m)), m);
    EXPECT_EQ(static_cast<std::int64_t>(ffi(m)), rawValue(m));
  }
  // Raw 1 is deny, so the two elements are equal and the set keeps one.
  std::unordered_set<PolicyDecision> set{*policyDecisionFromRawValue(1), PolicyDecision::deny};
  EXPECT_EQ(set.size(), 1u);
}

TEST(XPCResult, HoldsOneAlternative) {
  auto s = XPCResult<int>::success(3);
  EXPECT_TRUE(s.isSuccess());
  EXPECT_EQ(s.value(), 3);
  auto e = XPCResult<int>::error("boom");
  EXPECT_TRUE(e.isError());
  EXPECT_EQ(e.errorMessage(), "boom");
  EXPECT_TRUE(XPCResult<int>::timeout().isTimeout());
}

}  // namespace
}  // namespace tarn
