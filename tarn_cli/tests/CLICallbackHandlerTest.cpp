/*
 * Calls a CLICallbackHandler directly with encoded messages, in the place of the daemon. Denials
 * and rule refusals are decoded and given to separate handlers, and are dropped when the handler
 * is missing or the data does not decode. Prompts differ in that they need an answer, so the same
 * failures give a denial there. The last test swaps handlers while another thread delivers
 * denials.
 */
#include "CLICallbackHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tarn::cli {
namespace {

Bytes denialData() {
  return bytesOf(encodeDenial(Denial{FileDenial{"/etc/shadow", "read", "cat"}}));
}

TEST(CLICallbackHandlerTest, DenialsReachTheHandlerOrAreDropped) {
  CLICallbackHandler handler;
  handler.receiveDenialNotificationWithSessionId("ABC123", denialData());  // no handler: dropped
  int received = 0;
  handler.setOnDenialReceived([&](const std::string& id, const Denial& denial) {
    EXPECT_EQ(id, "ABC123");
    EXPECT_EQ(denial.typeString(), "file");
    ++received;
  });
  handler.receiveDenialNotificationWithSessionId("ABC123", denialData());
  // Two kind keys in one object: not a denial.
  handler.receiveDenialNotificationWithSessionId(
      "ABC123", bytesOf(R"({"file":{"path":"/a","operation":"read"},)"
                        R"("exec":{"path":"/b"}})"));
  handler.receiveDenialNotificationWithSessionId("ABC123", bytesOf("not json"));
  // Of the four messages only the second counts: the first came before the handler was set, and
  // the last two do not decode.
  EXPECT_EQ(received, 1);
}

// A rule's refusal goes to its own handler, never to the one that forwards to the agent.
TEST(CLICallbackHandlerTest, RuleRefusalsReachTheirOwnHandlerOnly) {
  CLICallbackHandler handler;
  handler.receiveRuleRefusalWithSessionId("ABC123", denialData());  // no handler: dropped
  int denials = 0, refusals = 0;
  // Set only to show that it stays silent; a refusal that reached it would raise `denials`.
  handler.setOnDenialReceived([&](const std::string&, const Denial&) { ++denials; });
  handler.setOnRuleRefusal([&](const std::string& id, const Denial& denial) {
    EXPECT_EQ(id, "ABC123");
    EXPECT_EQ(denial.target(), "/etc/shadow");
    ++refusals;
  });
  handler.receiveRuleRefusalWithSessionId("ABC123", denialData());
  handler.receiveRuleRefusalWithSessionId("ABC123", bytesOf("not json"));
  EXPECT_EQ(refusals, 1);
  EXPECT_EQ(denials, 0);
}

TEST(CLICallbackHandlerTest, PromptsAreDeniedUnlessAHandlerAnswers) {
  const Bytes details =
      bytesOf(encodeTestPromptDetails({TestPromptDetails::Kind::file, "write /x", std::nullopt}));
  struct Case {
    const char* name;
    Bytes data;
    bool withHandler;
    // 0 allows and 1 denies.
    std::int64_t expected;
  };
  const Case cases[] = {
      {"no handler", details, false, 1},
      {"undecodable details", bytesOf("{"), true, 1},
      {"handler allows", details, true, 0},
  };
  for (const auto& c : cases) {
    CLICallbackHandler handler;
    bool asked = false;
    if (c.withHandler) {
      handler.setOnTestPromptReceived(
          [&](const TestPromptDetails& d, CLICallbackHandler::PromptReply reply) {
            asked = true;
            EXPECT_EQ(d.summary, "write /x");
            EXPECT_FALSE(d.processName);
            reply(0);
          });
    }
    // Starts empty, so a prompt that was never answered differs from one answered with a denial.
    std::optional<std::int64_t> answer;
    handler.promptForTestDecisionWithDetailsData(c.data, [&](std::int64_t d) { answer = d; });
    EXPECT_EQ(answer, c.expected) << c.name;
    // The handler is asked in the last case only: details that do not decode are denied without
    // reaching it.
    EXPECT_EQ(asked, c.withHandler && c.expected == 0) << c.name;
  }
}

// Replacing a handler while the daemon's thread runs the old one is safe: the running call keeps
// the handler it started with.
TEST(CLICallbackHandlerTest, HandlersCanBeReplacedWhileCallbacksRun) {
  CLICallbackHandler handler;
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::thread daemon([&] {
    while (!stop) handler.receiveDenialNotificationWithSessionId("S", denialData());
  });
  for (int i = 0; i < 2000; ++i) {
    auto state = std::make_shared<std::string>(64, 'x');  // freed when the handler is replaced
    handler.setOnDenialReceived([state, &calls](const std::string&, const Denial&) {
      // Reads the string that the handler owns, which is valid only if a running call keeps its
      // handler alive after the replacement.
      if (state->size() == 64) ++calls;
    });
  }
  // The loop above can finish before the other thread has delivered anything, so wait up to five
  // seconds for a first call.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (calls == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  stop = true;
  // The thread uses `handler`, `stop` and, through the callbacks, `calls`; it must have ended
  // before these go out of scope. Destroying a thread that is still joinable would also end the
  // program.
  daemon.join();
  handler.setOnDenialReceived(nullptr);
  EXPECT_GT(calls.load(), 0);
}

}  // namespace
}  // namespace tarn::cli
