/*
 * Checks how refused operations turn into notifications and stored prompts, and what answering a
 * notification opens. One test builds single-denial requests directly; the others drive a handler
 * whose notification centre, app opener and queues are test doubles. A denial goes into the prompt
 * store at once, waits in a batch until no other has followed for a while, and then reaches the
 * centre as a single or a batch notification. Time stands still unless a test moves the clock, so
 * a test hands in denials, calls flush and then reads what the centre recorded.
 */
#include <gtest/gtest.h>

#include "AgentNotificationHandler.h"
#include "AgentTestSupport.h"
#include "XPCTestSupport.h"
#include "notifications/RecordingNotificationCenter.h"

namespace tarn::agent {
namespace {

using namespace std::chrono_literals;
using platform::RecordingNotificationCenter;

const std::string kPolicy = "/w/.tarn/policy.yml";

Denial fileRead(std::string path) { return FileDenial{std::move(path), "read", "cat"}; }

// A handler whose batches and de-duplication run on a clock the test moves; the daemon is never
// contacted.
class DenialNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AgentDaemonClient::Timing timing;
    timing.sweepInterval = {};
    // The same queue fills both queue slots, so one drain in flush runs the work of either.
    handler = AgentNotificationHandler::create(
        {main, center, AgentDaemonClient::create(main, timing, clock, "tarn-test-absent"), opener,
         batchQueue, batchQueue, nullptr});
    handler->promptStore();
  }
  // Lets the batch window pass and the display run.
  void flush(std::chrono::milliseconds by = 600ms) {
    // The order matters: the clock moves first so that the batch is due when its queue is drained,
    // and the main queue goes last because the display runs there. The default of 600 ms outlasts
    // the batch window, while a step of 400 ms does not.
    clock->advance(by);
    batchQueue->drain();
    main->drain();
  }

  // Members are built in this order and destroyed in reverse: the queue's initialiser needs the
  // clock, and the runtime directory outlives the handler.
  platform::testing::RuntimeDirectory dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<TimerQueue> batchQueue = std::make_shared<TimerQueue>("batch", clock);
  std::shared_ptr<testing::SerialMainQueue> main = std::make_shared<testing::SerialMainQueue>();
  std::shared_ptr<RecordingNotificationCenter> center =
      std::make_shared<RecordingNotificationCenter>();
  std::shared_ptr<testing::RecordingOpener> opener = std::make_shared<testing::RecordingOpener>();
  std::shared_ptr<AgentNotificationHandler> handler;
};

TEST(DenialNotificationRequestTest, SingleDenialsCarryTheirDetails) {
  const auto id = PromptId::random();
  // `operation` is JSON null where a denial has none, and `args` is true just for the execution
  // row. The network row names no process, so its body falls back to the word "process".
  struct Case {
    Denial denial;
    const char* title;
    const char* body;
    nlohmann::json operation;
    bool args;
  } cases[] = {
      {fileRead("/etc/hosts"), "Tarn: File Access Blocked", "cat tried to read /etc/hosts", "read",
       false},
      {NetworkDenial{"example.com", 443, std::nullopt}, "Tarn: Network Access Blocked",
       "process tried to connect to example.com:443", nullptr, false},
      {ExecDenial{"/usr/bin/git", {"git", "push"}, "sh"}, "Tarn: Execution Blocked",
       "sh tried to execute /usr/bin/git", nullptr, true},
  };
  for (const auto& c : cases) {
    auto r = denialNotificationRequest({c.denial}, "S1", kPolicy, id);
    EXPECT_EQ(r.content.title, c.title);
    EXPECT_EQ(r.content.body, c.body);
    // Policy, type and target make up the identifier, for instance
    // denial:/w/.tarn/policy.yml:file:/etc/hosts. The session is not part of it.
    EXPECT_EQ(r.identifier,
              "denial:" + kPolicy + ":" + c.denial.typeString() + ":" + c.denial.target());
    EXPECT_EQ(r.content.categoryIdentifier, "TARN_DENIAL");
    EXPECT_EQ(r.content.threadIdentifier, "tarn-denials:" + kPolicy);
    EXPECT_TRUE(r.content.sound);
    const auto& info = r.content.userInfo;
    EXPECT_EQ(info["session_id"], "S1");
    EXPECT_EQ(info["policyPath"], kPolicy);
    EXPECT_EQ(info["denialCount"], 1);
    EXPECT_EQ(info["denial_type"], c.denial.typeString());
    EXPECT_EQ(info["denialTarget"], c.denial.target());
    // Presence is checked apart from the value: two rows expect null, and a key holding null
    // differs from an absent key.
    ASSERT_TRUE(info.contains("denialOperation"));
    EXPECT_EQ(info["denialOperation"], c.operation);
    EXPECT_EQ(info.contains("denialArgs"), c.args);
    EXPECT_EQ(info["promptId"], id.text());
  }
}

// Each denial restarts the window. /a comes at 0 ms, /b at 400 and /c at 800, and nothing has been
// shown by then; 600 quiet milliseconds after /c release all three together.
TEST_F(DenialNotificationsTest, DenialsWithinTheWindowMakeOneBatch) {
  handler->handleDenial("S1", kPolicy, fileRead("/a"));
  flush(400ms);
  handler->handleDenial("S1", kPolicy, fileRead("/b"));
  flush(400ms);
  handler->handleDenial("S2", kPolicy, fileRead("/c"));
  EXPECT_TRUE(center->delivered().empty());
  flush();
  auto delivered = center->delivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].identifier, "denial-batch:" + kPolicy);
  EXPECT_EQ(delivered[0].content.title, "Tarn: 3 Operations Blocked");
  EXPECT_EQ(delivered[0].content.body, "Blocked: 3 file operations");
  // The batch carries each of its denials, so that an action acts on all of them.
  const auto& info = delivered[0].content.userInfo;
  // The batch as a whole carries the session of its latest denial, while its entries keep the
  // order of arrival.
  EXPECT_EQ(info["session_id"], "S2");
  EXPECT_EQ(info["policyPath"], kPolicy);
  EXPECT_EQ(info["denialCount"], 3);
  ASSERT_EQ(info["denials"].size(), 3u);
  EXPECT_EQ(info["denials"][0]["denialTarget"], "/a");
  EXPECT_EQ(info["denials"][2]["denialTarget"], "/c");
  EXPECT_EQ(handler->promptStore().count(), 3u);
}

TEST_F(DenialNotificationsTest, ARepeatWithinFiveSecondsIsStoredButNotNotifiedAgain) {
  handler->handleDenial("S1", kPolicy, fileRead("/a"));
  flush();
  handler->handleDenial("S2", kPolicy, fileRead("/a"));  // another session, same policy
  flush(3000ms);                                         // 3.6 s after the first notification
  EXPECT_EQ(center->posted().size(), 1u);
  // The repeat takes the place of the stored prompt instead of adding one, so the prompt now names
  // the later session.
  EXPECT_EQ(handler->promptStore().count(), 1u);
  const auto newest = handler->promptStore().find(kPolicy, "file", "/a");
  EXPECT_EQ(handler->promptStore().get(*newest)->sessionId, "S2");
  // 600 + 3000 + 1400 ms make 5000 since the first denial. The held-back repeat at 600 ms must not
  // restart the period, or the next denial would come only 4.4 s into it and be held back too.
  clock->advance(1400ms);  // exactly 5 s: notified again
  handler->handleDenial("S3", kPolicy, fileRead("/a"));
  flush();
  EXPECT_EQ(center->posted().size(), 2u);
}

// The prompt is looked up when the batch is shown, not when the denial arrives, so a decision made
// in between leaves a notification without the key.
TEST_F(DenialNotificationsTest, APromptDecidedBeforeTheFlushLeavesNoPromptId) {
  handler->handleDenial("S1", kPolicy, fileRead("/a"));
  handler->promptStore().remove(*handler->promptStore().find(kPolicy, "file", "/a"));
  flush();
  ASSERT_EQ(center->delivered().size(), 1u);
  EXPECT_FALSE(center->delivered()[0].content.userInfo.contains("promptId"));
}

TEST_F(DenialNotificationsTest, WithoutAuthorisationDenialsStillBecomePrompts) {
  center->refuseAuthorization();
  ASSERT_TRUE(handler->start());
  handler->handleDenial("S1", kPolicy, fileRead("/a"));
  flush();
  EXPECT_TRUE(center->delivered().empty());
  // The handler posts regardless of the refusal; `posted` counts the attempt, `delivered` what
  // would have been seen.
  EXPECT_EQ(center->posted().size(), 1u);
  EXPECT_EQ(handler->promptStore().count(), 1u);
}

TEST_F(DenialNotificationsTest, StartRegistersTheCategoryWithFiveActions) {
  ASSERT_TRUE(handler->start());
  auto categories = center->categories();
  ASSERT_EQ(categories.size(), 1u);
  EXPECT_EQ(categories[0].identifier, "TARN_DENIAL");
  std::vector<std::string> ids, titles;
  for (const auto& a : categories[0].actions) {
    ids.push_back(a.identifier);
    titles.push_back(a.title);
    EXPECT_EQ(a.foreground, a.identifier == "VIEW_DETAILS");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"ALLOW_ONCE", "ALLOW_SESSION", "ALLOW_ALWAYS",
                                           "VIEW_DETAILS", "DISMISS"}));
  EXPECT_EQ(titles, (std::vector<std::string>{"Allow Once", "Allow Session", "Allow Always",
                                              "View Details", "Dismiss"}));
}

TEST_F(DenialNotificationsTest, TheErrorNotificationNamesSessionLifetimeAndReason) {
  // No flush follows: an error is shown at once, outside the denial batches.
  handler->showDaemonErrorNotification("S9", RuleLifetime::permanent,
                                       "Failed after 5 retry attempts");
  auto d = center->delivered();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].content.title, "Tarn: Failed to Apply Override");
  EXPECT_EQ(d[0].content.body,
            "Override request could not be delivered to the daemon. S9 permanent Failed after 5 "
            "retry attempts");
  EXPECT_EQ(d[0].content.threadIdentifier, "tarn-errors");
  // Finding the prefix at position 0 pins the start of the identifier and leaves the rest open.
  EXPECT_EQ(d[0].identifier.rfind("daemon-error-", 0), 0u);
  EXPECT_TRUE(d[0].content.categoryIdentifier.empty());
}

TEST_F(DenialNotificationsTest, ClicksOpenThePromptOrTheApp) {
  ASSERT_TRUE(handler->start());
  handler->handleDenial("S1", kPolicy, fileRead("/a"));
  flush();
  const auto id = handler->promptStore().find(kPolicy, "file", "/a");
  const auto single = center->delivered()[0].identifier;
  EXPECT_TRUE(center->respond(single, "VIEW_DETAILS"));
  EXPECT_TRUE(center->respond(single, "default"));
  EXPECT_TRUE(center->respond(single, "DISMISS"));
  EXPECT_TRUE(center->respond(single, "dismiss"));
  handler->handleDenial("S1", kPolicy, fileRead("/b"));
  handler->handleDenial("S1", kPolicy, fileRead("/c"));
  flush();
  EXPECT_TRUE(center->respond("denial-batch:" + kPolicy, "default"));
  // Five responses open three things: the two views of the single denial open its prompt, the
  // click on the batch opens the plain app, and both forms of dismissal open nothing.
  EXPECT_EQ(opener->all(), (std::vector<std::string>{"tarn://prompt/" + id->text(),
                                                     "tarn://prompt/" + id->text(), "<app>"}));
  EXPECT_EQ(handler->promptStore().count(), 3u);  // dismissing keeps the prompt
}

}  // namespace
}  // namespace tarn::agent
