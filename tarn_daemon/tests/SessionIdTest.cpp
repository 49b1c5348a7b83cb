#include "SessionId.h"

#include <gtest/gtest.h>

#include <string>

#include "CallerAccount.h"

namespace tarn::daemon {
namespace {

TEST(SessionIdTest, RefusesWhatCouldNameAPathOrForgeALogLine) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"A1B2C3", true},
      {"my-session_2.test", true},
      {"séance", true},
      {std::string(kMaxSessionIdBytes, 'x'), true},
      {std::string(kMaxSessionIdBytes + 1, 'x'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"../../etc", false},
      {"*", false},
      {"a\\b", false},
      {"line\nforged", false},
      {"tab\there", false},
      {std::string("nul\0x", 5), false},
      {"del\x7F", false},
      {"c1\xC2\x85", false},
      {"bad\xFF", false},
      {"\xC3", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validateSessionId(c.id).has_value(), c.valid) << c.id;
  }
  EXPECT_EQ(validateSessionId("a/b").error(), "Invalid session id");
}

TEST(CallerAccountTest, RootAndNobodyFromThePasswordDatabase) {
  const auto root = lookupCallerAccount(0);
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->user, "root");
  EXPECT_EQ(root->home, "/root");
  EXPECT_FALSE(root->groups.empty());
  EXPECT_FALSE(lookupCallerAccount(4'000'000'000u));
  EXPECT_TRUE(sameHome("/home/ada/", "/home/ada"));
  EXPECT_FALSE(sameHome("/home/ada2", "/home/ada"));
}

}  // namespace
}  // namespace tarn::daemon
