/*
 * Drives an ESClient against a fake event source and checks how it subscribes, routes, answers and
 * mutes. The fixture wires source, tracker, metrics and client together. A test registers a
 * session, feeds messages through the source, and reads back the recorded answers, mutes and log
 * lines. RecordingHandlers stands in for the policy: it notes which handler the client picked,
 * runs the client's session check, then answers as told. Order matters in most tests: a session
 * must be registered and the AUTH list subscribed before an AUTH message can be delivered. The
 * last test exercises AuthMetrics alone, on a clock it moves by hand.
 */
#include "ESClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "AuthEventHandlers.h"
#include "TrackerTestSupport.h"

namespace tarn::daemon {
namespace {

namespace es = platform::es;
using es::FakeEventSource;
using es::FakeProcess;
using testing::CapturedLog;

// Records which handler the dispatcher chose and answers as the test says.
class RecordingHandlers : public AuthEventHandlers {
 public:
  // What run() does once a process is found to belong to a session. The values none, twice and
  // fail break the one-answer rule on purpose, so that the client's own safeguards have to settle
  // the message.
  enum class Behaviour { allow, deny, none, twice, fail };

  explicit RecordingHandlers(ESClient& client) : client_(client) {}

  // Read at each call, so a test can change it between two deliveries.
  Behaviour behaviour = Behaviour::allow;
  // One entry per handler call, in order of arrival. Tests that compare it exactly clear it first.
  std::vector<std::string> calls;

  // Each override passes its own name as a literal, so a message routed to the wrong handler shows
  // up as a different string in calls.
  void handleAuthOpen(AuthMessage& a) override { run(a, "handleAuthOpen"); }
  void handleAuthCreate(AuthMessage& a) override { run(a, "handleAuthCreate"); }
  // Operation and label are both recorded because many event types share this handler: UNLINK
  // gives "handleAuthFileOperation 3 UNLINK" and TRUNCATE gives "handleAuthFileOperation 1
  // TRUNCATE".
  void handleAuthFileOperation(AuthMessage& a, FileOperation op, std::string_view l) override {
    run(a, "handleAuthFileOperation", op, l);
  }
  void handleAuthRename(AuthMessage& a) override { run(a, "handleAuthRename"); }
  void handleAuthAttributeOrMappingFile(AuthMessage& a, FileOperation op,
                                        std::string_view l) override {
    run(a, "handleAuthAttributeOrMappingFile", op, l);
  }
  // No operation reaches this handler, so nullopt keeps the number out of the entry: SETMODE is
  // recorded as "handleAuthFileMetadataChange SETMODE".
  void handleAuthFileMetadataChange(AuthMessage& a, std::string_view l) override {
    run(a, "handleAuthFileMetadataChange", std::nullopt, l);
  }
  // The label is what tells LINK from CLONE here, since both arrive at this one handler.
  void handleAuthLink(AuthMessage& a, std::string_view l) override {
    run(a, "handleAuthLink", std::nullopt, l);
  }
  void handleAuthExchangeData(AuthMessage& a) override { run(a, "handleAuthExchangeData"); }
  void handleAuthCopyFile(AuthMessage& a) override { run(a, "handleAuthCopyFile"); }
  void handleAuthFileProviderMaterialize(AuthMessage& a, std::string_view l) override {
    run(a, "handleAuthFileProviderMaterialize", std::nullopt, l);
  }
  void handleAuthFileProviderUpdate(AuthMessage& a, std::string_view l) override {
    run(a, "handleAuthFileProviderUpdate", std::nullopt, l);
  }
  void handleAuthExec(AuthMessage& a) override { run(a, "handleAuthExec"); }
  void handleAuthSignal(AuthMessage& a) override { run(a, "handleAuthSignal"); }
  void handleAuthProcCheck(AuthMessage& a) override { run(a, "handleAuthProcCheck"); }
  // Serves GET_TASK and GET_TASK_READ; the label in the entry shows which of the two came in.
  void handleAuthGetTask(AuthMessage& a, std::string_view l) override {
    run(a, "handleAuthGetTask", std::nullopt, l);
  }
  void handleAuthProcSuspendResume(AuthMessage& a, std::string_view l) override {
    run(a, "handleAuthProcSuspendResume", std::nullopt, l);
  }
  void handleAuthMount(AuthMessage& a) override { run(a, "handleAuthMount"); }
  void handleAuthRemount(AuthMessage& a) override { run(a, "handleAuthRemount"); }
  void handleAuthKextLoad(AuthMessage& a) override { run(a, "handleAuthKextLoad"); }
  void handleAuthSetTime(AuthMessage& a) override { run(a, "handleAuthSetTime"); }
  void handleAuthChroot(AuthMessage& a) override { run(a, "handleAuthChroot"); }
  void handleAuthUipcBind(AuthMessage& a) override { run(a, "handleAuthUipcBind"); }
  void handleAuthUipcConnect(AuthMessage& a) override { run(a, "handleAuthUipcConnect"); }
  void handleAuthIOKitOpen(AuthMessage& a) override { run(a, "handleAuthIOKitOpen"); }
  void handleAuthKernelInterface(AuthMessage& a) override { run(a, "handleAuthKernelInterface"); }

 private:
  // Shared body of the overrides. It builds the entry as name, then operation number, then label,
  // separated by spaces, and leaves out whichever of the last two is missing. The expected strings
  // in the routing test depend on this format.
  void run(AuthMessage& auth, std::string name, std::optional<FileOperation> op = std::nullopt,
           std::string_view label = {}) {
    if (op) name += " " + std::to_string(static_cast<int>(*op));
    if (!label.empty()) name += " " + std::string(label);
    // Recorded before the session check, so the routing is visible even for a process the check
    // turns away.
    calls.push_back(name);
    // A false result means the client has already answered the message itself: ALLOW for a process
    // outside every session, DENY for a listener that belongs to none. Answering again here would
    // be a second answer.
    if (!client_.checkMonitored(auth)) return;
    switch (behaviour) {
      case Behaviour::allow:
        client_.respondAllow(auth, "respondAllow: client is nil!");
        break;
      case Behaviour::deny:
        client_.respondDeny(auth);
        break;
      case Behaviour::none:
        break;
      case Behaviour::twice:
        client_.respondAllow(auth, "respondAllow: client is nil!");
        // The contradicting answer makes the outcome telling: if the later one won, the test would
        // see DENY instead of ALLOW.
        client_.respondDeny(auth);
        break;
      case Behaviour::fail:
        // Leaves the handler without an answer and unwinds into the client, which must catch it,
        // log the text and deny.
        throw std::runtime_error("policy exploded");
    }
  }

  // Held by reference, so the client must outlive the handlers; the fixture declares the client
  // first for that reason.
  ESClient& client_;
};

// Members are built in declaration order, and the order carries meaning. The log capture comes
// first so that it sees what the client logs while being constructed, and the client comes after
// the source, tracker and metrics it is given.
class ESClientTest : public ::testing::Test {
 protected:
  ESClientTest() {
    // Ending the last session drops the AUTH subscription. This callback unsubscribes without
    // looking at the session count, which is enough while sessions come and go on a single thread.
    tracker_.setOnAllSessionsRemoved([this] { client_.unsubscribeAuthEvents(); });
  }

  // Registers a session whose root forked `kChild`, and subscribes as the service would.
  void startSession() {
    tracker_.registerSession("S", nullptr, kCli.pid, kCli.pid, std::nullopt);
    client_.subscribeAuthEvents();
    // The fork notification is what ties pid 501 to session "S": its parent, pid 500, is the
    // registered root.
    source_.deliver(es::makeNotifyFork(kCli, kChild));
  }

  // Delivers an AUTH message and returns its answers.
  std::vector<FakeEventSource::Response> auth(es::es_event_type_t type, const FakeProcess& p,
                                              es::es_events_t event = std::monostate{}) {
    // The source hands back no id when it withholds a message, for instance because the type is
    // not subscribed or the process is muted. The result is then empty, so a test that expects one
    // answer fails for an undelivered message as well as for an unanswered one.
    const auto id = source_.deliver(es::makeAuth(type, p, std::move(event)));
    if (!id) return {};
    return source_.responsesFor(*id);
  }

  static inline const FakeProcess kCli{.pid = 500, .ppid = 1, .path = "/usr/bin/tarn"};
  static inline const FakeProcess kChild{.pid = 501, .ppid = 500, .path = "/usr/bin/tarn"};
  // Its parent is pid 1, so neither its own pid nor its parent links it to the session.
  static inline const FakeProcess kStranger{.pid = 900, .ppid = 1, .path = "/usr/bin/top"};

  // Must stay the first member: the first test looks for a line logged by the client's
  // constructor.
  CapturedLog log_;
  FakeEventSource source_;
  ProcessTracker tracker_{testing::daemonLogger(), nullptr};
  AuthMetrics metrics_{testing::daemonLogger()};
  ESClient client_{source_, tracker_, metrics_, testing::daemonLogger()};
  RecordingHandlers handlers_{client_};
};

TEST_F(ESClientTest, CreatesOneClientAndSubscribesTheNotifications) {
  EXPECT_EQ(client_.esClientResult(), 0);
  EXPECT_EQ(source_.clientsCreated(), 1);
  EXPECT_TRUE(source_.isSubscribed(es::ES_EVENT_TYPE_NOTIFY_FORK));
  EXPECT_TRUE(source_.isSubscribed(es::ES_EVENT_TYPE_NOTIFY_EXIT));
  EXPECT_FALSE(source_.isSubscribed(es::ES_EVENT_TYPE_AUTH_OPEN));
  EXPECT_TRUE(log_.contains("ES client initialized"));
  // With a working client in place a retry must do nothing, so the creation count stays at 1.
  client_.retryIfNeeded();
  EXPECT_EQ(source_.clientsCreated(), 1);
}

TEST(ESClientCreationTest, FailedCreationIsReportedAndRetried) {
  CapturedLog log;
  FakeEventSource source;
  // Has to be set before the client exists, because the constructor makes the first attempt. The
  // value is the 5 expected in the log line below.
  source.setNewClientResult(es::ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED);
  ProcessTracker tracker(testing::daemonLogger(), nullptr);
  AuthMetrics metrics(testing::daemonLogger());
  ESClient client(source, tracker, metrics, testing::daemonLogger());
  EXPECT_EQ(client.esClientResult(), es::ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED);
  EXPECT_TRUE(log.contains("Failed to create ES client: 5"));
  EXPECT_TRUE(log.contains("Daemon will continue running without ES"));
  client.subscribeAuthEvents();  // nothing to subscribe
  EXPECT_FALSE(client.authEventsSubscribed());

  source.setNewClientResult(es::ES_NEW_CLIENT_RESULT_SUCCESS);
  client.retryIfNeeded();
  EXPECT_EQ(client.esClientResult(), 0);
  EXPECT_TRUE(log.contains("ES client initialized on retry"));
}

// Creation succeeds here but the notification subscription does not. A client without
// notifications could not follow forks and exits, so it is given up and a non-zero result keeps
// the retry open.
TEST(ESClientCreationTest, FailedNotifySubscriptionDropsTheClientAndRetriesLater) {
  CapturedLog log;
  FakeEventSource source;
  source.setSubscribeFailure(es::ES_EVENT_TYPE_NOTIFY_FORK);
  ProcessTracker tracker(testing::daemonLogger(), nullptr);
  AuthMetrics metrics(testing::daemonLogger());
  ESClient client(source, tracker, metrics, testing::daemonLogger());
  EXPECT_TRUE(log.contains("Failed to subscribe to ES events: ES_RETURN_ERROR"));
  EXPECT_NE(client.esClientResult(), 0);
  EXPECT_EQ(source.liveClients(), 0);

  source.setSubscribeFailure(std::nullopt);
  client.retryIfNeeded();
  EXPECT_EQ(client.esClientResult(), 0);
  // The dropped client counts as created too, hence two created but one live.
  EXPECT_EQ(source.clientsCreated(), 2);
  EXPECT_EQ(source.liveClients(), 1);
}

TEST(ESClientCreationTest, ConcurrentRetriesCreateOneClient) {
  FakeEventSource source;
  source.setNewClientResult(es::ES_NEW_CLIENT_RESULT_ERR_INTERNAL);
  ProcessTracker tracker(testing::daemonLogger(), nullptr);
  AuthMetrics metrics(testing::daemonLogger());
  ESClient client(source, tracker, metrics, testing::daemonLogger());
  // The first attempt failed and is not counted, so a final count of 1 means that one of the eight
  // threads created a client and the other seven found it there.
  source.setNewClientResult(es::ES_NEW_CLIENT_RESULT_SUCCESS);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { client.retryIfNeeded(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(source.clientsCreated(), 1);
}

TEST_F(ESClientTest, AuthSubscriptionIsIdempotent) {
  log_.clear();
  // Nothing is subscribed yet, so this must return without reaching the source.
  client_.unsubscribeAuthEvents();
  EXPECT_EQ(source_.unsubscribeCalls(), 0);
  client_.subscribeAuthEvents();
  client_.subscribeAuthEvents();
  EXPECT_EQ(source_.subscribeCalls(), 2);  // the notifications, then the AUTH list once
  EXPECT_EQ(log_.count("Subscribed to 41 AUTH events"), 1u);
  EXPECT_TRUE(source_.isSubscribed(es::ES_EVENT_TYPE_AUTH_IOKIT_OPEN));

  // A failed unsubscribe has to leave the client believing it is still subscribed. If the state
  // were cleared anyway, the next call would skip the source and the AUTH events would keep
  // coming.
  source_.setUnsubscribeResult(es::ES_RETURN_ERROR);
  client_.unsubscribeAuthEvents();
  EXPECT_TRUE(log_.contains("Failed to unsubscribe from AUTH events"));
  EXPECT_TRUE(client_.authEventsSubscribed());
  source_.setUnsubscribeResult(es::ES_RETURN_SUCCESS);
  client_.unsubscribeAuthEvents();
  EXPECT_FALSE(client_.authEventsSubscribed());
  // Dropping the AUTH list must leave the notifications in place, since the tracker still needs
  // them to follow processes.
  EXPECT_TRUE(source_.isSubscribed(es::ES_EVENT_TYPE_NOTIFY_EXEC));
}

TEST_F(ESClientTest, EveryAuthTypeRoutesToItsHandlerAndIsAnsweredOnce) {
  client_.setAuthHandlers(&handlers_);
  startSession();
  struct Route {
    es::es_event_type_t type;
    const char* handler;
  };
  const Route routes[] = {
      {es::ES_EVENT_TYPE_AUTH_OPEN, "handleAuthOpen"},
      {es::ES_EVENT_TYPE_AUTH_CREATE, "handleAuthCreate"},
      {es::ES_EVENT_TYPE_AUTH_UNLINK, "handleAuthFileOperation 3 UNLINK"},
      {es::ES_EVENT_TYPE_AUTH_RENAME, "handleAuthRename"},
      {es::ES_EVENT_TYPE_AUTH_TRUNCATE, "handleAuthFileOperation 1 TRUNCATE"},
      {es::ES_EVENT_TYPE_AUTH_SETATTRLIST, "handleAuthAttributeOrMappingFile 1 SETATTRLIST"},
      {es::ES_EVENT_TYPE_AUTH_SETEXTATTR, "handleAuthFileOperation 1 SETEXTATTR"},
      {es::ES_EVENT_TYPE_AUTH_DELETEEXTATTR, "handleAuthFileOperation 1 DELETEEXTATTR"},
      {es::ES_EVENT_TYPE_AUTH_SETMODE, "handleAuthFileMetadataChange SETMODE"},
      {es::ES_EVENT_TYPE_AUTH_SETOWNER, "handleAuthFileMetadataChange SETOWNER"},
      {es::ES_EVENT_TYPE_AUTH_SETFLAGS, "handleAuthFileMetadataChange SETFLAGS"},
      {es::ES_EVENT_TYPE_AUTH_SETACL, "handleAuthFileOperation 1 SETACL"},
      {es::ES_EVENT_TYPE_AUTH_UTIMES, "handleAuthFileOperation 1 UTIMES"},
      {es::ES_EVENT_TYPE_AUTH_MMAP, "handleAuthAttributeOrMappingFile 0 MMAP"},
      {es::ES_EVENT_TYPE_AUTH_READDIR, "handleAuthFileOperation 0 READDIR"},
      {es::ES_EVENT_TYPE_AUTH_GETATTRLIST, "handleAuthAttributeOrMappingFile 0 GETATTRLIST"},
      {es::ES_EVENT_TYPE_AUTH_GETEXTATTR, "handleAuthFileOperation 0 GETEXTATTR"},
      {es::ES_EVENT_TYPE_AUTH_LISTEXTATTR, "handleAuthFileOperation 0 LISTEXTATTR"},
      {es::ES_EVENT_TYPE_AUTH_SEARCHFS, "handleAuthAttributeOrMappingFile 0 SEARCHFS"},
      {es::ES_EVENT_TYPE_AUTH_FSGETPATH, "handleAuthFileOperation 0 FSGETPATH"},
      {es::ES_EVENT_TYPE_AUTH_LINK, "handleAuthLink LINK"},
      {es::ES_EVENT_TYPE_AUTH_CLONE, "handleAuthLink CLONE"},
      {es::ES_EVENT_TYPE_AUTH_EXCHANGEDATA, "handleAuthExchangeData"},
      {es::ES_EVENT_TYPE_AUTH_COPYFILE, "handleAuthCopyFile"},
      {es::ES_EVENT_TYPE_AUTH_FILE_PROVIDER_MATERIALIZE,
       "handleAuthFileProviderMaterialize FILE_PROVIDER_MATERIALIZE"},
      {es::ES_EVENT_TYPE_AUTH_FILE_PROVIDER_UPDATE,
       "handleAuthFileProviderUpdate FILE_PROVIDER_UPDATE"},
      {es::ES_EVENT_TYPE_AUTH_EXEC, "handleAuthExec"},
      {es::ES_EVENT_TYPE_AUTH_SIGNAL, "handleAuthSignal"},
      {es::ES_EVENT_TYPE_AUTH_PROC_CHECK, "handleAuthProcCheck"},
      {es::ES_EVENT_TYPE_AUTH_GET_TASK, "handleAuthGetTask GET_TASK"},
      {es::ES_EVENT_TYPE_AUTH_GET_TASK_READ, "handleAuthGetTask GET_TASK_READ"},
      {es::ES_EVENT_TYPE_AUTH_PROC_SUSPEND_RESUME,
       "handleAuthProcSuspendResume PROC_SUSPEND_RESUME"},
      {es::ES_EVENT_TYPE_AUTH_MOUNT, "handleAuthMount"},
      {es::ES_EVENT_TYPE_AUTH_REMOUNT, "handleAuthRemount"},
      {es::ES_EVENT_TYPE_AUTH_KEXTLOAD, "handleAuthKextLoad"},
      {es::ES_EVENT_TYPE_AUTH_SETTIME, "handleAuthSetTime"},
      {es::ES_EVENT_TYPE_AUTH_CHROOT, "handleAuthChroot"},
      {es::ES_EVENT_TYPE_AUTH_UIPC_BIND, "handleAuthUipcBind"},
      {es::ES_EVENT_TYPE_AUTH_UIPC_CONNECT, "handleAuthUipcConnect"},
      {es::ES_EVENT_TYPE_AUTH_IOKIT_OPEN, "handleAuthIOKitOpen"},
      {es::ES_EVENT_TYPE_AUTH_KERNEL_INTERFACE, "handleAuthKernelInterface"},
  };
  // Ties the table to the client's own list: an event type added there without a row here stops
  // the test. Both hold 41 entries.
  ASSERT_EQ(std::size(routes), ESClient::kAuthEvents.size());
  for (const Route& route : routes) {
    SCOPED_TRACE(route.handler);
    handlers_.calls.clear();
    // Uses the session's child, because the check in run() would answer for a stranger before the
    // chosen behaviour applied.
    const auto answers = auth(route.type, kChild);
    ASSERT_EQ(handlers_.calls, std::vector<std::string>{route.handler});
    ASSERT_EQ(answers.size(), 1u);
    // A cached answer would let the system settle later events of the same kind without asking, so
    // session decisions must not be cached.
    EXPECT_FALSE(answers[0].cache);
    // Endpoint Security expects AUTH_OPEN to be answered with a set of permitted open flags, and
    // the other types with an allow or deny result.
    EXPECT_EQ(answers[0].flags, route.type == es::ES_EVENT_TYPE_AUTH_OPEN);
  }
}

TEST_F(ESClientTest, OpenAnswersCarryTheRequestedFlagsOrNone) {
  client_.setAuthHandlers(&handlers_);
  startSession();
  const es::es_event_open_t open{es::makeFile("/etc/hosts"), es::FREAD | es::FWRITE};
  auto answers = auth(es::ES_EVENT_TYPE_AUTH_OPEN, kChild, open);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value, static_cast<std::uint32_t>(es::FREAD | es::FWRITE));
  handlers_.behaviour = RecordingHandlers::Behaviour::deny;
  answers = auth(es::ES_EVENT_TYPE_AUTH_OPEN, kChild, open);
  ASSERT_EQ(answers.size(), 1u);
  // For an open, denying means granting no flags at all, so the value is 0 rather than a deny
  // constant.
  EXPECT_EQ(answers[0].value, 0u);
  // Outside every session the prelude allows with the requested flags.
  answers = auth(es::ES_EVENT_TYPE_AUTH_OPEN, kStranger, open);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value, static_cast<std::uint32_t>(es::FREAD | es::FWRITE));
}

TEST_F(ESClientTest, HandlerFailuresStillAnswerExactlyOnce) {
  client_.setAuthHandlers(&handlers_);
  startSession();
  struct Case {
    RecordingHandlers::Behaviour behaviour;
    std::uint32_t answer;
    const char* log;
  };
  // Silence and an exception both end in DENY, so a broken handler never lets an action through.
  // With two answers the first one stands, and the second is merely logged.
  const Case cases[] = {
      {RecordingHandlers::Behaviour::none, es::ES_AUTH_RESULT_DENY, "left unanswered"},
      {RecordingHandlers::Behaviour::fail, es::ES_AUTH_RESULT_DENY, "policy exploded"},
      {RecordingHandlers::Behaviour::twice, es::ES_AUTH_RESULT_ALLOW, "ignoring a second answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    handlers_.behaviour = c.behaviour;
    // A signal is answered with a plain result, so the value compares directly with the ALLOW and
    // DENY constants.
    const auto answers = auth(es::ES_EVENT_TYPE_AUTH_SIGNAL, kChild);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].value, c.answer);
    EXPECT_TRUE(log_.contains(c.log));
  }
}

TEST_F(ESClientTest, PreludeAllowsStrangersAndAdoptsChildrenOfSessionProcesses) {
  client_.setAuthHandlers(&handlers_);
  // With handlers that deny, an ALLOW can come only from the session check, and a DENY shows that
  // the process was taken as a session member.
  handlers_.behaviour = RecordingHandlers::Behaviour::deny;
  startSession();
  auto answers = auth(es::ES_EVENT_TYPE_AUTH_SIGNAL, kStranger);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value, es::ES_AUTH_RESULT_ALLOW);

  // Not yet seen by a notification, but its parent is in the session: judged from now on.
  const FakeProcess unseen{.pid = 777, .ppid = kChild.pid, .path = "/bin/cat"};
  answers = auth(es::ES_EVENT_TYPE_AUTH_SIGNAL, unseen);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value, es::ES_AUTH_RESULT_DENY);
  // The adoption is lasting: pid 777 was found through its parent, 501, and is now in the tracker
  // under its own pid.
  EXPECT_EQ(tracker_.getSessionByPid(777), "S");
}

// No handlers are installed, so the client must decide alone. It refuses session processes, which
// nobody can judge, and leaves the rest of the system working.
TEST_F(ESClientTest, WithoutHandlersSessionProcessesAreDeniedAndOthersAllowed) {
  startSession();
  auto answers = auth(es::ES_EVENT_TYPE_AUTH_UNLINK, kChild);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value, es::ES_AUTH_RESULT_DENY);
  answers = auth(es::ES_EVENT_TYPE_AUTH_UNLINK, kStranger);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value, es::ES_AUTH_RESULT_ALLOW);
}

TEST_F(ESClientTest, UnknownAuthTypeIsAllowedWithoutPrelude) {
  client_.setAuthHandlers(&handlers_);
  startSession();
  // The fake only delivers subscribed types; hand the message to the client directly.
  es::es_message_t message =
      es::makeAuth(static_cast<es::es_event_type_t>(4242), kChild, std::monostate{});
  message.id = 31337;
  // With a null client no answer can be sent. The complaint from respondAllowCached, checked
  // below, is the proof that the allow path was taken.
  client_.handleMessage(nullptr, message);
  EXPECT_TRUE(log_.contains("Unhandled AUTH event type 4242 - responding ALLOW"));
  EXPECT_TRUE(log_.contains("respondAllowCached: client is nil!"));
  EXPECT_TRUE(handlers_.calls.empty());
}

TEST_F(ESClientTest, DeadlineWarnings) {
  startSession();
  struct Case {
    std::int64_t offsetMs;
    bool logged;
  };
  // The first two cases put the warning limit between them: 1999 ms left is logged and 2500 ms is
  // not. The third has a deadline already 5 ms in the past.
  const Case cases[] = {{1999, true}, {2500, false}, {-5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offsetMs);
    log_.clear();
    es::es_message_t message = es::makeAuth(es::ES_EVENT_TYPE_AUTH_SIGNAL, kStranger, {});
    // The sum is done in signed arithmetic so that a negative offset works: -5 ms becomes
    // -5,000,000 ticks, counting a tick as one nanosecond, and is taken off the current time.
    message.deadline = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(es::mach_absolute_time()) + c.offsetMs * 1'000'000);
    source_.deliver(message);
    EXPECT_EQ(log_.contains("remaining before deadline"), c.logged);
  }
  // The log is cleared in each round, so this looks at the last case alone. An overdue deadline
  // must read as zero, not as a negative or a huge unsigned number.
  EXPECT_TRUE(log_.contains("has only 0.000000ms remaining"));
}

TEST_F(ESClientTest, ForkMutesStrangersOnlyWhileSubscribed) {
  const FakeProcess kid{.pid = 901, .ppid = kStranger.pid, .path = "/usr/bin/top"};
  // Delivered before any AUTH subscription, so it must not mute. The identical fork after
  // startSession() must, which accounts for the single mute expected below.
  source_.deliver(es::makeNotifyFork(kStranger, kid));
  startSession();  // subscribes; the root's fork is tracked and not muted
  source_.deliver(es::makeNotifyFork(kStranger, kid));
  const FakeProcess grandchild{.pid = 502, .ppid = kChild.pid, .path = "/usr/bin/tarn"};
  source_.deliver(es::makeNotifyFork(kChild, grandchild));
  // Mutes may arrive after deliver() has returned, so the test waits for the first one before it
  // counts them.
  ASSERT_TRUE(source_.waitForMutes(1, std::chrono::seconds(5)));
  const auto mutes = source_.mutes();
  ASSERT_EQ(mutes.size(), 1u);
  EXPECT_EQ(mutes[0].token, kid.token());
  // As many events as the AUTH list has, so the mute spans that whole list.
  EXPECT_EQ(mutes[0].events.size(), 41u);

  // A muted process stays muted after the last session ends and a new one subscribes again.
  source_.deliver(es::makeNotifyExit(grandchild));
  source_.deliver(es::makeNotifyExit(kChild));
  // Once the grandchild, the child and the root have exited, no session is left and the fixture's
  // callback unsubscribes.
  source_.deliver(es::makeNotifyExit(kCli));
  EXPECT_FALSE(client_.authEventsSubscribed());
  client_.subscribeAuthEvents();
  // No id comes back: the type is subscribed again, yet the mute still holds the message back.
  EXPECT_FALSE(source_.deliver(es::makeAuth(es::ES_EVENT_TYPE_AUTH_OPEN, kid, {})));
}

// A message from a session listener's tree is that session's, whatever the tracker knows of its
// process; one from a listener of no known session is refused, never allowed as a stranger's.
TEST_F(ESClientTest, CallsOnAListenerAreNeverOutsideEverySession) {
  client_.setAuthHandlers(&handlers_);
  handlers_.behaviour = RecordingHandlers::Behaviour::deny;
  ASSERT_TRUE(tracker_.registerSession("S", nullptr, kCli.pid, kCli.pid, std::nullopt));
  client_.syncAuthSubscription();
  ASSERT_TRUE(tracker_.claimStart("S", kCli.pid));
  // This fork carries listener 5 before the listener is attached to the session, so at this point
  // the parent pid is what places the child.
  es::es_message_t fork = es::makeNotifyFork(kCli, kChild);
  fork.listener = 5;
  source_.deliver(fork);
  tracker_.attachListener("S", 5);

  const auto answer = [&](const FakeProcess& p, std::uint64_t listener) {
    es::es_message_t message = es::makeAuth(es::ES_EVENT_TYPE_AUTH_UNLINK, p, {});
    message.listener = listener;
    const auto id = source_.deliver(message);
    const auto answers = source_.responsesFor(*id);
    // 99 matches neither ALLOW nor DENY, so a missing or doubled answer fails the comparison
    // instead of passing for a verdict.
    return answers.size() == 1 ? answers[0].value : 99u;
  };
  // The tracker lost the process (or never saw it): its listener names its session.
  const FakeProcess orphan{.pid = 610, .ppid = 1, .path = "/bin/cat"};
  EXPECT_EQ(answer(orphan, 5), es::ES_AUTH_RESULT_DENY);
  EXPECT_EQ(tracker_.getSessionByPid(610), "S");
  EXPECT_EQ(answer({.pid = 611, .ppid = 1}, 42), es::ES_AUTH_RESULT_DENY);
  EXPECT_TRUE(
      log_.contains("AUTH event 2 of pid 611 on listener 42 of no session - responding "
                    "DENY"));
  // Being refused must not add the process to the tracker, or its later messages would be judged
  // as a session member's.
  EXPECT_FALSE(tracker_.isTrackedPid(611));
  // Listener 0 stands for no listener, so the ordinary rule for strangers applies again.
  EXPECT_EQ(answer(kStranger, 0), es::ES_AUTH_RESULT_ALLOW);

  // Its children are never muted as strangers.
  es::es_message_t childFork = es::makeNotifyFork(orphan, {.pid = 612, .ppid = 610});
  childFork.listener = 5;
  source_.deliver(childFork);
  EXPECT_EQ(tracker_.getSessionByPid(612), "S");
  EXPECT_TRUE(source_.mutes().empty());
}

// Subscribing and unsubscribing follow the session count, decided under one lock: a session
// registered while another is being removed is never left without its subscription.
TEST_F(ESClientTest, ALiveSessionIsNeverLeftUnsubscribed) {
  // Replaces the fixture's callback, which unsubscribes unconditionally. Here another session may
  // have been registered by the time it runs, so the choice must be made afresh from the current
  // session count.
  tracker_.setOnAllSessionsRemoved([this] { client_.syncAuthSubscription(); });
  std::atomic<bool> stop{false};
  // Registers and removes "X" without pause, so that its removal keeps colliding with the
  // registration of "Y" in the main thread. A new owner pid each round keeps the rounds apart.
  std::thread churn([&] {
    for (pid_t owner = 1000; !stop; ++owner) {
      ASSERT_TRUE(tracker_.registerSession("X", nullptr, owner, owner, std::nullopt));
      client_.syncAuthSubscription();
      tracker_.handleOwnerExit(owner);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(tracker_.registerSession("Y", nullptr, 600, 600, std::nullopt));
    client_.syncAuthSubscription();
    // "Y" is live from its registration until its owner exits below, so whatever the other thread
    // is doing, the subscription must be present here.
    ASSERT_TRUE(client_.authEventsSubscribed()) << "round " << i;
    tracker_.handleOwnerExit(600);
  }
  stop = true;
  // The thread completes its current round, including the removal of "X", before it stops. After
  // the join no session remains, which makes the last check reliable.
  churn.join();
  EXPECT_FALSE(client_.authEventsSubscribed());
}

// The empty path must not cost the process its place in the session: it is tracked through its
// parent, 500, with a placeholder for the path.
TEST_F(ESClientTest, ExecWithoutReadablePathIsTrackedAsUnknown) {
  tracker_.registerSession("S", nullptr, kCli.pid, kCli.pid, std::nullopt);
  es::es_message_t exec = es::makeNotifyExec({.pid = 510, .ppid = kCli.pid}, "");
  source_.deliver(exec);
  EXPECT_TRUE(log_.contains("EXEC: Could not read executable path for pid=510"));
  EXPECT_EQ(tracker_.trackedProcessesJSON("S", kCli.pid),
            R"([{"path":"<unknown>","pid":510,"ppid":500,"session_id":"S"}])");
}

TEST(AuthMetricsTest, ReportsRateAndTopFivePerWindow) {
  CapturedLog log;
  auto now = std::chrono::steady_clock::now();
  // The clock reads the local variable by reference, so advancing it moves the metrics' time
  // without any sleeping.
  AuthMetrics metrics(testing::daemonLogger(), [&] { return now; });
  metrics.record(7, true);
  metrics.record(9, false);
  now += std::chrono::seconds(5);
  // A report is made while recording, once five seconds have passed, and includes the event that
  // triggers it: 3 events in 5 seconds give 0.6 per second. Pid 7 leads with two events against
  // one for pid 9.
  metrics.record(7, true);
  EXPECT_TRUE(
      log.contains("AUTH metrics: 0.6 events/sec, total=3, monitored=2, unmonitored=1. Top: pid 7: "
                   "2, pid 9: 1"));

  log.clear();
  // Six events with no time passing stay inside the new window, so nothing is reported yet.
  for (pid_t pid = 1; pid <= 6; ++pid) metrics.record(pid, false);
  EXPECT_FALSE(log.contains("AUTH metrics"));
  now += std::chrono::seconds(6);
  metrics.record(7, false);
  // Six events plus the one just recorded make 7. A total of 10 would mean that the first window's
  // three had not been reset.
  const auto line = log.find("total=7");
  ASSERT_TRUE(line);
  std::size_t listed = 0;
  // Counts the listed processes by their "pid " prefix. Seven different pids were recorded, so
  // five entries show that the list is cut off.
  for (std::size_t at = line->find("pid "); at != std::string::npos;
       at = line->find("pid ", at + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, 5u);
}

}  // namespace
}  // namespace tarn::daemon
