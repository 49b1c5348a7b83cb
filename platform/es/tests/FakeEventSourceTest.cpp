/*
 * Drives clients through the fake event source and checks what reaches the handler and what the
 * source records. The fixture makes one client whose handler counts deliveries and denies every
 * authorization message; each fixture test then subscribes or answers directly and reads the
 * result back from the source. The last test uses a source of its own, because it scripts the
 * creation result before any client exists.
 */
#include "es/FakeEventSource.h"

#include <gtest/gtest.h>

namespace tarn::platform::es {
namespace {

class FakeEventSourceTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running. The handler captures the fixture, so
  // TearDown deletes the client while the fixture's members still exist.
  void SetUp() override {
    ASSERT_EQ(es_new_client(source_, &client_,
                            [this](es_client_t* c, const es_message_t* m) {
                              ++delivered_;
                              if (m->action_type == ES_ACTION_TYPE_AUTH) {
                                es_respond_auth_result(c, m, ES_AUTH_RESULT_DENY, false);
                              }
                            }),
              ES_NEW_CLIENT_RESULT_SUCCESS);
  }
  void TearDown() override { es_delete_client(client_); }

  FakeEventSource source_;
  es_client_t* client_ = nullptr;
  int delivered_ = 0;
  FakeProcess proc_{.pid = 100, .ppid = 1, .path = "/bin/sh"};
};

TEST_F(FakeEventSourceTest, DeliversOnlySubscribedTypes) {
  const es_message_t exec = makeNotifyExec(proc_, "/bin/ls");
  EXPECT_FALSE(source_.deliver(exec));
  const es_event_type_t notify[] = {ES_EVENT_TYPE_NOTIFY_EXEC};
  ASSERT_EQ(es_subscribe(client_, notify, 1), ES_RETURN_SUCCESS);
  EXPECT_TRUE(source_.deliver(exec));
  ASSERT_EQ(es_unsubscribe(client_, notify, 1), ES_RETURN_SUCCESS);
  EXPECT_FALSE(source_.deliver(exec));
  // Of the three deliveries, the one made between subscribing and unsubscribing reached the
  // handler.
  EXPECT_EQ(delivered_, 1);
}

TEST_F(FakeEventSourceTest, RecordsAnswersAndSkipsMutedProcesses) {
  const es_event_type_t auth[] = {ES_EVENT_TYPE_AUTH_SIGNAL};
  ASSERT_EQ(es_subscribe(client_, auth, 1), ES_RETURN_SUCCESS);
  const auto id = source_.deliver(makeAuth(ES_EVENT_TYPE_AUTH_SIGNAL, proc_, es_event_signal_t{}));
  ASSERT_TRUE(id);
  // The handler answers before deliver() returns, so the response can be read at once under the
  // returned id.
  ASSERT_EQ(source_.responsesFor(*id).size(), 1u);
  EXPECT_EQ(source_.responsesFor(*id)[0].value, ES_AUTH_RESULT_DENY);

  const audit_token_t token = proc_.token();
  ASSERT_EQ(es_mute_process_events(client_, &token, auth, 1), ES_RETURN_SUCCESS);
  EXPECT_TRUE(source_.isMuted(token, ES_EVENT_TYPE_AUTH_SIGNAL));
  // The subscription is still in place; the mute alone stops this second message.
  EXPECT_FALSE(source_.deliver(makeAuth(ES_EVENT_TYPE_AUTH_SIGNAL, proc_, es_event_signal_t{})));
}

TEST_F(FakeEventSourceTest, SecondAnswerAndWrongFormAreReported) {
  es_message_t open = makeAuth(ES_EVENT_TYPE_AUTH_OPEN, proc_, es_event_open_t{{}, FREAD});
  // These messages are answered without being delivered, so the test picks distinct ids to keep
  // their responses apart.
  open.id = 77;
  EXPECT_EQ(es_respond_flags_result(client_, &open, FREAD, false), ES_RESPOND_RESULT_SUCCESS);
  EXPECT_EQ(es_respond_flags_result(client_, &open, 0, false),
            ES_RESPOND_RESULT_ERR_DUPLICATE_RESPONSE);
  es_message_t other = makeAuth(ES_EVENT_TYPE_AUTH_UNLINK, proc_, es_event_file_t{});
  other.id = 78;
  // An unlink is answered with allow or deny, not with flags, so the form is refused although this
  // is the message's first answer.
  EXPECT_EQ(es_respond_flags_result(client_, &other, 0, false), ES_RESPOND_RESULT_ERR_EVENT_TYPE);
  // The refused duplicate is recorded as well, which lets a test see that a caller answered twice.
  EXPECT_EQ(source_.responsesFor(77).size(), 2u);
}

TEST(FakeEventSourceScriptTest, ScriptedFailures) {
  FakeEventSource source;
  source.setNewClientResult(ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED);
  es_client_t* client = nullptr;
  EXPECT_EQ(es_new_client(source, &client, [](es_client_t*, const es_message_t*) {}),
            ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED);
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(source.clientsCreated(), 0);

  source.setNewClientResult(ES_NEW_CLIENT_RESULT_SUCCESS);
  source.setSubscribeFailure(ES_EVENT_TYPE_NOTIFY_FORK);
  ASSERT_EQ(es_new_client(source, &client, [](es_client_t*, const es_message_t*) {}),
            ES_NEW_CLIENT_RESULT_SUCCESS);
  const es_event_type_t notify[] = {ES_EVENT_TYPE_NOTIFY_FORK, ES_EVENT_TYPE_NOTIFY_EXIT};
  // One failing type fails the whole call: the exit type in the same list is not left subscribed
  // either.
  EXPECT_EQ(es_subscribe(client, notify, 2), ES_RETURN_ERROR);
  EXPECT_FALSE(source.isSubscribed(ES_EVENT_TYPE_NOTIFY_EXIT));
  // A failed subscription leaves the client alive, and it still has to be deleted.
  EXPECT_EQ(source.liveClients(), 1);
  es_delete_client(client);
  EXPECT_EQ(source.liveClients(), 0);
}

}  // namespace
}  // namespace tarn::platform::es
