#include "es/linux/ClientBridge.h"
#include "es/linux/EventMessages.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tarn::platform {
namespace {

using namespace es;
using Kind = SyscallEventKind;

constexpr std::chrono::milliseconds kBudget{30'000};

SyscallEvent event(Kind kind, pid_t pid = 42, int openFlags = kOpenRead) {
  SyscallEvent e;
  e.kind = kind;
  e.process.pid = pid;
  e.process.token = {0, 0, 0, 0, 0, static_cast<std::uint32_t>(pid), 5, 0};
  e.file.path = "/work/file";
  e.file.exists = true;
  e.file.status.st_mode = S_IFREG;
  e.openFlags = openFlags;
  return e;
}

// A client whose handler does what the test says with each message, and records them.
struct Harness {
  explicit Harness(EventJudge flowJudge = {}) : bridge(kBudget, std::move(flowJudge)) {
    EXPECT_EQ(bridge.attach(
                  [this](es_client_t* c, const es_message_t* m) {
                    seen.push_back(*m);
                    if (answer) answer(c, *m);
                  },
                  client),
              ES_NEW_CLIENT_RESULT_SUCCESS);
  }
  void subscribe(std::vector<es_event_type_t> types) {
    ASSERT_EQ(es_subscribe(client.get(), types.data(), static_cast<std::uint32_t>(types.size())),
              ES_RETURN_SUCCESS);
  }
  ProcessNotice exitOf(pid_t pid) const {
    ProcessNotice n;
    n.kind = ProcessNotice::Kind::Exit;
    n.pid = pid;
    n.token = event(Kind::Open, pid).process.token;
    return n;
  }

  ClientBridge bridge;
  std::unique_ptr<es_client_t> client;
  std::function<void(es_client_t*, const es_message_t&)> answer;
  std::vector<es_message_t> seen;
};

TEST(ClientBridgeTest, TheHandlersAnswerIsTheDecision) {
  struct Row {
    const char* name;
    std::function<void(es_client_t*, const es_message_t&)> answer;
    bool allowed;
  };
  const auto allow = [](es_client_t* c, const es_message_t& m) {
    es_respond_auth_result(c, &m, ES_AUTH_RESULT_ALLOW, false);
  };
  const auto deny = [](es_client_t* c, const es_message_t& m) {
    es_respond_auth_result(c, &m, ES_AUTH_RESULT_DENY, false);
  };
  const std::vector<Row> rows = {
      {"allow", allow, true},
      {"deny", deny, false},
      {"no answer", nullptr, false},
      {"a second answer changes nothing",
       [&](es_client_t* c, const es_message_t& m) {
         deny(c, m);
         EXPECT_EQ(es_respond_auth_result(c, &m, ES_AUTH_RESULT_ALLOW, false),
                   ES_RESPOND_RESULT_ERR_DUPLICATE_RESPONSE);
       },
       false},
      {"the flags answer is for opens only",
       [](es_client_t* c, const es_message_t& m) {
         EXPECT_EQ(es_respond_flags_result(c, &m, FREAD, false), ES_RESPOND_RESULT_ERR_EVENT_TYPE);
       },
       false},
      {"a failing handler",
       [](es_client_t*, const es_message_t&) { throw std::runtime_error("boom"); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.subscribe({ES_EVENT_TYPE_AUTH_UNLINK});
    h.answer = row.answer;
    EXPECT_EQ(h.bridge.judge(event(Kind::Unlink)), row.allowed);
    ASSERT_EQ(h.seen.size(), 1u);
    EXPECT_EQ(h.seen[0].event_type, ES_EVENT_TYPE_AUTH_UNLINK);
  }
}

TEST(ClientBridgeTest, AnOpenIsAllowedOnlyWithEveryRequestedFlag) {
  struct Row {
    int requested;
    std::uint32_t authorised;
    bool allowed;
  };
  const Row rows[] = {
      {kOpenRead, FREAD, true},
      {kOpenRead, 0, false},
      {kOpenRead | kOpenWrite, FREAD | FWRITE, true},
      {kOpenRead | kOpenWrite, FREAD, false},
      {kOpenWrite, FREAD, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.requested << " / " << row.authorised);
    Harness h;
    h.subscribe({ES_EVENT_TYPE_AUTH_OPEN});
    h.answer = [&](es_client_t* c, const es_message_t& m) {
      EXPECT_EQ(std::get<es_event_open_t>(m.event).fflag, row.requested);
      EXPECT_EQ(es_respond_auth_result(c, &m, ES_AUTH_RESULT_ALLOW, false),
                ES_RESPOND_RESULT_ERR_EVENT_TYPE);
      EXPECT_EQ(es_respond_flags_result(c, &m, row.authorised, false), ES_RESPOND_RESULT_SUCCESS);
    };
    EXPECT_EQ(h.bridge.judge(event(Kind::Open, 42, row.requested)), row.allowed);
  }
}

TEST(ClientBridgeTest, AnAnswerAfterTheHandlerReturnedFindsNoMessage) {
  Harness h;
  h.subscribe({ES_EVENT_TYPE_AUTH_UNLINK});
  EXPECT_FALSE(h.bridge.judge(event(Kind::Unlink)));
  ASSERT_EQ(h.seen.size(), 1u);
  EXPECT_EQ(es_respond_auth_result(h.client.get(), &h.seen[0], ES_AUTH_RESULT_ALLOW, false),
            ES_RESPOND_RESULT_NOT_FOUND);
}

TEST(ClientBridgeTest, MessagesHaveTheirOwnIdsAndADeadlineOfTheBudget) {
  Harness h;
  h.subscribe({ES_EVENT_TYPE_AUTH_UNLINK});
  const std::uint64_t before = mach_absolute_time();
  h.bridge.judge(event(Kind::Unlink));
  h.bridge.judge(event(Kind::Unlink));
  ASSERT_EQ(h.seen.size(), 2u);
  EXPECT_NE(h.seen[0].id, h.seen[1].id);
  const auto budget = static_cast<std::uint64_t>(std::chrono::nanoseconds(kBudget).count());
  EXPECT_GE(h.seen[0].deadline, before + budget);
  EXPECT_LE(h.seen[0].deadline, mach_absolute_time() + budget);
}

// Every event is a session process's: one that nobody is subscribed to, or of a muted process,
// has no judge, and is refused without asking the handler.
TEST(ClientBridgeTest, UnsubscribedKindsAndMutedProcessesAreRefusedUnasked) {
  Harness h;
  h.answer = [](es_client_t* c, const es_message_t& m) {
    if (m.event_type == ES_EVENT_TYPE_AUTH_OPEN) {
      es_respond_flags_result(c, &m, FREAD, false);
    } else {
      es_respond_auth_result(c, &m, ES_AUTH_RESULT_ALLOW, false);
    }
  };
  EXPECT_FALSE(h.bridge.judge(event(Kind::Unlink))) << "nothing subscribed";
  h.subscribe({ES_EVENT_TYPE_AUTH_UNLINK, ES_EVENT_TYPE_AUTH_OPEN});
  EXPECT_FALSE(h.bridge.judge(event(Kind::Rename))) << "RENAME is not subscribed";
  EXPECT_TRUE(h.seen.empty());

  const audit_token_t token = auditToken(event(Kind::Unlink).process.token);
  const es_event_type_t unlink = ES_EVENT_TYPE_AUTH_UNLINK;
  ASSERT_EQ(es_mute_process_events(h.client.get(), &token, &unlink, 1), ES_RETURN_SUCCESS);
  EXPECT_FALSE(h.bridge.judge(event(Kind::Unlink))) << "muted for UNLINK";
  EXPECT_TRUE(h.seen.empty());
  EXPECT_TRUE(h.bridge.judge(event(Kind::Open))) << "not muted for OPEN: asked";
  EXPECT_TRUE(h.bridge.judge(event(Kind::Unlink, 43))) << "another process is asked";
  EXPECT_EQ(h.seen.size(), 2u);

  // The process is gone: its token will not come back, nor does its mute stay.
  h.bridge.notice(h.exitOf(42));
  EXPECT_TRUE(h.bridge.judge(event(Kind::Unlink)));
  EXPECT_EQ(h.seen.size(), 3u);

  const es_event_type_t unsubscribe[] = {ES_EVENT_TYPE_AUTH_UNLINK};
  ASSERT_EQ(es_unsubscribe(h.client.get(), unsubscribe, 1), ES_RETURN_SUCCESS);
  EXPECT_FALSE(h.bridge.judge(event(Kind::Unlink)));
  EXPECT_EQ(h.seen.size(), 3u);
}

TEST(ClientBridgeTest, WithoutAClientEveryEventIsDenied) {
  ClientBridge bridge(kBudget, {});
  EXPECT_FALSE(bridge.judge(event(Kind::Open)));
  Harness h;
  h.subscribe({ES_EVENT_TYPE_AUTH_OPEN});
  h.client.reset();  // es_delete_client
  EXPECT_FALSE(h.bridge.hasClient());
  EXPECT_FALSE(h.bridge.judge(event(Kind::Open)));
  EXPECT_TRUE(h.seen.empty());
}

TEST(ClientBridgeTest, OneClientAtATime) {
  Harness h;
  std::unique_ptr<es_client_t> second;
  EXPECT_EQ(h.bridge.attach([](es_client_t*, const es_message_t*) {}, second),
            ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS);
  EXPECT_FALSE(second);
  h.client.reset();
  EXPECT_EQ(h.bridge.attach([](es_client_t*, const es_message_t*) {}, second),
            ES_NEW_CLIENT_RESULT_SUCCESS);
  // The new client starts without subscriptions: nothing judges the event.
  EXPECT_FALSE(h.bridge.judge(event(Kind::Open)));
}

TEST(ClientBridgeTest, NoticesReachASubscribedClient) {
  Harness h;
  h.bridge.notice(h.exitOf(42));
  EXPECT_TRUE(h.seen.empty()) << "NOTIFY_EXIT not subscribed";
  h.subscribe({ES_EVENT_TYPE_NOTIFY_FORK, ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT});
  h.bridge.notice(h.exitOf(42));
  ASSERT_EQ(h.seen.size(), 1u);
  EXPECT_EQ(h.seen[0].event_type, ES_EVENT_TYPE_NOTIFY_EXIT);
  EXPECT_EQ(h.seen[0].action_type, ES_ACTION_TYPE_NOTIFY);
  EXPECT_EQ(audit_token_to_pid(h.seen[0].process.audit_token), 42);
}

TEST(ClientBridgeTest, NetworkFlowsGoToTheFilterAndAreRefusedWithoutOne) {
  Harness none;
  none.subscribe({ES_EVENT_TYPE_AUTH_OPEN});
  EXPECT_FALSE(none.bridge.judge(event(Kind::NetworkFlow)));
  EXPECT_TRUE(none.seen.empty());

  std::optional<int> port;
  Harness filtered([&](const SyscallEvent& e) {
    port = e.flow.port;
    return true;
  });
  SyscallEvent flow = event(Kind::NetworkFlow);
  flow.flow.port = 443;
  EXPECT_TRUE(filtered.bridge.judge(flow));
  EXPECT_EQ(port, 443);
  EXPECT_TRUE(filtered.seen.empty());
}

}  // namespace
}  // namespace tarn::platform
