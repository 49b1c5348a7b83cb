/*
 * Exercises the prompt store through its own calls and through the notices it pushes to a
 * registered recorder. The fixture's tests add denials under a session and a policy path, then
 * compare lookups, the JSON listing and the ordered event strings. The store files a prompt under
 * policy, type and target, while the id returned by an add names that one prompt. A last test
 * checks which texts parse as such an id.
 */
#include "AgentPromptStore.h"

#include <gtest/gtest.h>

#include "AgentTestSupport.h"

namespace tarn::agent {
namespace {

const std::string kPolicy = "/work/app/.tarn/policy.yml";

Denial fileRead(std::string path) { return FileDenial{std::move(path), "read", "cat"}; }
Denial execOf(std::string path) { return ExecDenial{std::move(path), {"x"}, std::nullopt}; }

class AgentPromptStoreTest : public ::testing::Test {
 protected:
  // Registered before each test body, so the recorder's list begins with the first add.
  void SetUp() override { store.addAppCallback(app); }
  AgentPromptStore store;
  std::shared_ptr<testing::RecordingAppCallback> app =
      std::make_shared<testing::RecordingAppCallback>();
};

TEST_F(AgentPromptStoreTest, SameKeyFromAnotherSessionReplacesWithoutARemovalNotice) {
  const auto first = store.add("s1", kPolicy, fileRead("/etc/hosts"));
  const auto second = store.add("s2", kPolicy, fileRead("/etc/hosts"));
  EXPECT_NE(first, second);
  EXPECT_EQ(store.count(), 1u);
  EXPECT_FALSE(store.get(first));
  EXPECT_EQ(store.get(second)->sessionId, "s2");
  EXPECT_EQ(store.find(kPolicy, "file", "/etc/hosts"), second);
  auto events = app->all();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].rfind("added:", 0), 0u);
  EXPECT_EQ(events[1].rfind("added:", 0), 0u);
}

TEST_F(AgentPromptStoreTest, KeysDifferByPolicyTypeAndTarget) {
  // Against the first prompt, the second changes only the type and the third only the policy, and
  // neither replaces it.
  store.add("s", kPolicy, fileRead("/bin/ls"));
  store.add("s", kPolicy, execOf("/bin/ls"));
  store.add("s", "/other/policy.yml", fileRead("/bin/ls"));
  EXPECT_EQ(store.count(), 3u);
  EXPECT_EQ(promptKey(kPolicy, fileRead("/etc/hosts")),
            "/work/app/.tarn/policy.yml:file:/etc/hosts");
}

TEST_F(AgentPromptStoreTest, RemoveTwicePushesOnceAndFreesTheKey) {
  const auto id = store.add("s", kPolicy, fileRead("/a"));
  store.remove(id);
  store.remove(id);
  store.remove(PromptId::random());
  // One added and one removed event make two; the repeated removal and the unknown id push
  // nothing.
  EXPECT_EQ(app->all().back(), "removed:" + id.text());
  EXPECT_EQ(app->all().size(), 2u);
  const auto again = store.add("s", kPolicy, fileRead("/a"));
  EXPECT_EQ(store.find(kPolicy, "file", "/a"), again);
}

TEST_F(AgentPromptStoreTest, SessionEndFlagsAndAlwaysPushes) {
  store.add("s1", kPolicy, fileRead("/a"));
  store.add("s2", kPolicy, fileRead("/b"));
  store.markSessionEnded("s1");
  store.markSessionEnded("nobody");
  auto items = decodePromptItems(store.allPromptsJSON());
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].sessionId, "s2");  // newest first
  EXPECT_FALSE((*items)[0].sessionEnded);
  EXPECT_TRUE((*items)[1].sessionEnded);
  auto events = app->all();
  // Two adds and two endings make four events; a session without prompts is announced as well.
  EXPECT_EQ(events[events.size() - 2], "cleared:s1");
  EXPECT_EQ(events.back(), "cleared:nobody");
}

TEST_F(AgentPromptStoreTest, WireFormUsesUpperCaseIdsAndAnEmptyStoreIsAnEmptyArray) {
  AgentPromptStore empty;
  EXPECT_EQ(empty.allPromptsJSON(), "[]");
  const auto id = store.add("s", kPolicy, fileRead("/a"));
  auto items = decodePromptItems(store.allPromptsJSON());
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)[0].id, id.text());
  EXPECT_EQ(id.text().size(), 36u);
  EXPECT_EQ(id.text().find_first_of("abcdef"), std::string::npos);
}

TEST_F(AgentPromptStoreTest, ACallbackAddedTwiceHearsTwiceAndOneRemovalTakesBoth) {
  store.addAppCallback(app);
  store.add("s", kPolicy, fileRead("/a"));
  EXPECT_EQ(app->all().size(), 2u);
  store.removeAppCallback(app);
  store.add("s", kPolicy, fileRead("/b"));
  // A registration left behind would have heard the second add and raised the count to 3.
  EXPECT_EQ(app->all().size(), 2u);
}

TEST(PromptIdTest, ParsesOnlyCanonicalForms) {
  const auto id = PromptId::random();
  // Either letter case is accepted, but the hyphens are required and a last group of 11 digits is
  // too short.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {id.text(), true},
      {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", true},
      {"3F2504E04F8911D39A0C0305E82C3301", false},
      {"3F2504E0-4F89-11D3-9A0C-0305E82C330", false},
      {"not-a-uuid-at-all-not-a-uuid-at-all", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PromptId::parse(c.text).has_value(), c.valid) << c.text;
  EXPECT_EQ(PromptId::parse(id.text()), id);
}

}  // namespace
}  // namespace tarn::agent
