/*
 * Checks how the prompt store keeps denied operations: newest first, one prompt for each policy
 * and operation, with a filter, observers and log lines. The tests feed it through the fixture's
 * add(), which makes a fresh id for each prompt, and then read back the order, the filter or the
 * captured log. Display names and the equality of items are covered as well, and a last test
 * parses ids without using the store.
 */
#include "PromptStore.h"

#include <gtest/gtest.h>

#include <memory>

#include "log/Log.h"

namespace tarn::app {
namespace {

Denial file(std::string path, std::string op = "read") {
  return FileDenial{std::move(path), std::move(op), std::nullopt};
}
Denial network(std::string host, std::uint16_t port) {
  return NetworkDenial{std::move(host), port, std::nullopt};
}

// The two differ in the project directory, which is also where their display names come from: kP2
// is shown as "two".
const std::string kP1 = "/w/one/.tarn/policy.yml";
const std::string kP2 = "/w/two/.tarn/policy.yml";

class PromptStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::setLogSink(log); }
  void TearDown() override { platform::setLogSink(nullptr); }

  // The returned id lets a test remove this very prompt, or tell it from an older one with the
  // same key.
  Uuid add(const std::string& session, const std::string& policy, const Denial& d,
           bool ended = false) {
    const Uuid id = Uuid::random();
    store.add(id, session, policy, d, ended);
    return id;
  }
  std::vector<std::string> sessions() const {
    std::vector<std::string> out;
    for (const auto& p : store.prompts()) out.push_back(p.sessionId);
    return out;
  }

  std::shared_ptr<platform::CapturingSink> log = std::make_shared<platform::CapturingSink>();
  PromptStore store;
};

TEST_F(PromptStoreTest, TheSameOperationUnderOnePolicyIsOnePromptAtTheFront) {
  add("S1", kP1, file("/etc/hosts"));
  add("S1", kP1, network("example.com", 443));
  // Neither the operation nor the session is part of the key, so this write by S2 takes the place
  // of the read by S1. Two prompts remain: this one, then the network prompt of S1.
  const Uuid newest = add("S2", kP1, file("/etc/hosts", "write"));  // same key: path and kind
  ASSERT_EQ(store.prompts().size(), 2u);
  EXPECT_EQ(store.prompts()[0].id, newest);
  EXPECT_EQ(store.prompts()[0].sessionId, "S2");
  EXPECT_EQ(sessions(), (std::vector<std::string>{"S2", "S1"}));
  // Another policy keeps its own prompt.
  add("S3", kP2, file("/etc/hosts"));
  EXPECT_EQ(store.prompts().size(), 3u);
  EXPECT_TRUE(log->contains("xyz.quorlin.tarn", "Added prompt: file /etc/hosts session=S3"));
}

TEST_F(PromptStoreTest, AFullSyncLandsInReverseOrderAndAPushGoesFirst) {
  // Each add goes to the front, so feeding A, B, C reads back as C, B, A.
  for (const char* s : {"A", "B", "C"}) add(s, kP1, file(std::string("/f/") + s));
  EXPECT_EQ(sessions(), (std::vector<std::string>{"C", "B", "A"}));
  add("D", kP1, file("/f/D"));
  EXPECT_EQ(sessions().front(), "D");
}

TEST_F(PromptStoreTest, RemovingResetsAFilterOnlyWhenItsGroupIsGone) {
  // Only the prompt at index 2 belongs to S2 and kP2, so removing it empties both groups and a
  // filter on either falls back to all. Removing index 0 leaves "/b" under kP1, and that filter
  // stays.
  struct Case {
    const char* name;
    PromptFilter filter;
    int removeIndex;  // into the prompts as added: 0 (S1, P1), 1 (S1, P1), 2 (S2, P2)
    PromptFilter expected;
  } cases[] = {
      {"one of two of the policy", PromptFilter::policy(kP1), 0, PromptFilter::policy(kP1)},
      {"last of the policy", PromptFilter::policy(kP2), 2, PromptFilter::all()},
      {"last of the session", PromptFilter::session("S2"), 2, PromptFilter::all()},
      {"another group", PromptFilter::session("S1"), 2, PromptFilter::session("S1")},
      {"all stays all", PromptFilter::all(), 2, PromptFilter::all()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A store for each case, so that neither prompts nor filter carry over from the one before.
    PromptStore s;
    std::vector<Uuid> ids;
    for (auto [session, policy, path] :
         {std::tuple{"S1", kP1, "/a"}, {"S1", kP1, "/b"}, {"S2", kP2, "/c"}}) {
      ids.push_back(Uuid::random());
      s.add(ids.back(), session, policy, file(path), false);
    }
    s.setFilter(c.filter);
    // ids follows the order of adding, which is the reverse of the order in prompts().
    s.remove(ids[c.removeIndex]);
    EXPECT_EQ(s.filter(), c.expected);
    EXPECT_EQ(s.prompts().size(), 2u);
  }
}

TEST_F(PromptStoreTest, ReplacingTheLastPromptOfAFilteredSessionLeavesTheFilter) {
  add("S1", kP1, file("/etc/hosts"));
  store.setFilter(PromptFilter::session("S1"));
  // Same policy and path, so the only prompt of S1 is replaced. Unlike remove(), a replacement
  // does not reset the filter even though its group is gone, and the filtered list is simply
  // empty.
  add("S2", kP1, file("/etc/hosts"));
  EXPECT_EQ(store.filter(), PromptFilter::session("S1"));
  EXPECT_TRUE(store.filteredPrompts().empty());
}

TEST_F(PromptStoreTest, RemoveOfAnUnknownIdAndMarkingWithoutPromptsChangeNothing) {
  add("S1", kP1, file("/a"));
  int changes = 0;
  // Registered after the add, so that only the two calls below could be counted.
  store.observe([&](PromptStore::Field) { ++changes; });
  store.remove(Uuid::random());
  store.markSessionEnded("nobody");
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(store.prompts().size(), 1u);
  EXPECT_EQ(log->records().size(), 1u);  // only the add
}

TEST_F(PromptStoreTest, MarkingEndedKeepsThePromptsAndLogsTheCountEachTime) {
  add("S1", kP1, file("/a"));
  add("S1", kP2, file("/b"));
  add("S2", kP1, file("/c"));
  store.markSessionEnded("S1");
  // The second call finds both prompts already marked and still logs 2: the count is of the
  // session's prompts, not of those newly marked.
  store.markSessionEnded("S1");
  EXPECT_EQ(store.prompts().size(), 3u);
  int ended = 0;
  for (const auto& p : store.prompts()) ended += p.sessionEnded ? 1 : 0;
  EXPECT_EQ(ended, 2);
  int lines = 0;
  for (const auto& r : log->records()) {
    lines += r.message.find("Marked 2 prompts as ended for session S1") != std::string::npos;
  }
  EXPECT_EQ(lines, 2);
}

TEST_F(PromptStoreTest, RemovedPromptsKeyIsFreedAndLogged) {
  const Uuid id = add("S1", kP1, file("/a"));
  store.remove(id);
  EXPECT_TRUE(store.prompts().empty());
  EXPECT_TRUE(log->contains("xyz.quorlin.tarn", "Removed prompt: file /a"));
  // If the key outlived its prompt, this add could be mistaken for a replacement of something no
  // longer in the list.
  add("S2", kP1, file("/a"));
  EXPECT_EQ(store.prompts().size(), 1u);
}

TEST_F(PromptStoreTest, GroupsAndDisplayNames) {
  add("S1", kP1, file("/a"));
  add("S2", kP2, file("/b"));
  // From the front the prompts are now "/c" (S1), "/b" (S2) and "/a" (S1). Unique values keep the
  // order of first appearance, giving S1, S2, and the policy of a session is that of its newest
  // prompt.
  add("S1", "/w/shared/policy.yml", file("/c"));
  EXPECT_EQ(store.uniquePolicyPaths(),
            (std::vector<std::string>{"/w/shared/policy.yml", kP2, kP1}));
  EXPECT_EQ(store.uniqueSessionIds(), (std::vector<std::string>{"S1", "S2"}));
  EXPECT_EQ(store.policyPathForSession("S1"), "/w/shared/policy.yml");
  EXPECT_EQ(store.policyPathForSession("S9"), std::nullopt);
  EXPECT_EQ(store.sessionDisplayName("S1"), "shared [S1]");
  EXPECT_EQ(store.sessionDisplayName("S2"), "two [S2]");
  EXPECT_EQ(store.sessionDisplayName("A1B2C3"), "Unknown [A1B2C3]");

  // A file called exactly policy.yml is named after its directory, passing over .tarn; another
  // file gives its own name without the extension. Thus policy.yaml becomes "policy", not
  // "myproject".
  struct Case {
    const char* path;
    const char* name;
  } names[] = {
      {"/Users/dev/myproject/.tarn/policy.yml", "myproject"},
      {"/Users/dev/shared/policy.yml", "shared"},
      {"/Users/dev/policies/web.yml", "web"},
      {"/Users/dev/myproject/.tarn/other.yml", "other"},
      {"/Users/dev/myproject/.tarn/policy.yaml", "policy"},
  };
  for (const auto& c : names) EXPECT_EQ(policyDisplayName(c.path), c.name) << c.path;
}

// Session, policy and denial may differ between equal items; the ended mark may not, so a
// comparison notices when a prompt gets marked.
TEST_F(PromptStoreTest, ItemsCompareByIdAndEndedMark) {
  const Uuid id = Uuid::random();
  const PromptItem a{id, "S1", kP1, file("/a"), {}, false};
  const PromptItem b{id, "S2", kP2, file("/b"), {}, false};
  PromptItem c = a;
  c.sessionEnded = true;
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);
}

TEST(UuidTest, ParsesTheStandardFormInEitherCase) {
  const auto id = Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->text(), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  // Near misses count as bad too: the fourth is one digit short, the fifth has braces around a
  // valid id, and the last ends in a letter that is not hexadecimal.
  for (const char* bad :
       {"", "nope", "0f1e2d3c4b5a697887 96a5b4c3d2e1f0ab", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f",
        "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarn::app
