/*
 * Checks the XPC protocols in two ways: the declared interfaces against a hand-written table of
 * selectors and value counts, then live calls over real sockets. In the live test a typed proxy
 * sends a call through the client end of a socketpair, the server end hands it to one Recorder
 * shared by five connections, and the Recorder logs it as JSON before giving a fixed answer. The
 * test waits for the answers, then compares the whole log with the expected calls. Adding a method
 * to one of these protocols therefore needs a new row in the table.
 */
#include "TarnShared/XPCProtocols.h"

#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "XPCTestSupport.h"

namespace tarn::testing {
namespace {

using nlohmann::json;
using platform::XPCType;
using platform::testing::Awaited;

TEST(XPCProtocols, EveryOperationHasItsSelectorAndShape) {
  struct Op {
    const char* selector;
    // Values sent with the call, without the reply block: "withReply:" in a selector adds nothing
    // here, so pingWithReply: counts 0 arguments and 1 reply.
    std::size_t arguments;
    std::size_t replies;  // ignored when one-way
    bool oneWay;
  };
  // Counts follow the declared types, not the selector's labels. reportNetworkConnection names six
  // values before withReply: but declares seven, since the address travels without a label of its
  // own.
  const std::vector<std::pair<const platform::XPCInterface*, std::vector<Op>>> protocols{
      {tarnDaemonProtocol().interface().get(),
       {{"pingWithReply:", 0, 1, false},
        {"registerSessionWithSessionId:policyPath:cwd:home:user:registry:rootPid:sandboxMode:"
         "withReply:",
         8, 2, false},
        {"deregisterSessionWithSessionId:withReply:", 1, 1, false},
        {"getTrackedProcessesWithSessionId:withReply:", 1, 1, false},
        {"getStatusWithReply:", 0, 3, false},
        {"getNetworkExtensionBuildNumberWithReply:", 0, 1, false},
        {"pingNetworkExtensionWithReply:", 0, 1, false},
        {"getMonitoredPIDsWithReply:", 0, 1, false},
        {"addPolicyOverrideWithSessionId:policyPath:overrideJSON:withReply:", 3, 2, false},
        {"shutdownWithReply:", 0, 1, false},
        {"testFileWithCwd:policy:action:path:promptOnUnknown:withReply:", 5, 2, false},
        {"testNetworkWithCwd:policy:host:port:direction:transport:promptOnUnknown:withReply:", 7, 2,
         false},
        {"testExecWithCwd:policy:command:args:promptOnUnknown:withReply:", 5, 2, false},
        {"testEnvironmentWithCwd:policy:variable:promptOnUnknown:withReply:", 4, 2, false},
        {"testIoDeviceWithCwd:policy:userClientClass:promptOnUnknown:withReply:", 4, 2, false}}},
      {tarnCLICallbackProtocol().interface().get(),
       {{"receiveDenialNotificationWithSessionId:denialData:", 2, 0, true},
        {"promptForTestDecisionWithDetailsData:withReply:", 1, 1, false},
        {"receiveRuleRefusalWithSessionId:denialData:", 2, 0, true},
        {"receiveWriteBackFailureWithSessionId:message:", 2, 0, true}}},
      {tarnNotificationProtocol().interface().get(),
       {{"pingWithReply:", 0, 1, false},
        {"sendDenialNotificationWithSessionId:policyPath:denialData:withReply:", 3, 1, false},
        {"sessionStartedWithSessionId:agentName:policyType:sandboxMode:withReply:", 4, 1, false},
        {"sessionEndedWithSessionId:durationSeconds:exitReason:processCount:withReply:", 4, 1,
         false},
        {"setTelemetryEnabledWithEnabled:withReply:", 1, 1, false}}},
      {tarnAgentProtocol().interface().get(),
       {{"getPromptsWithReply:", 0, 1, false},
        {"handlePromptWithPromptId:action:lifetime:policyPath:withReply:", 4, 2, false},
        {"dismissPromptWithPromptId:withReply:", 1, 2, false},
        {"getBuildNumberWithReply:", 0, 1, false}}},
      {tarnAppCallbackProtocol().interface().get(),
       {{"promptAddedWithPromptData:", 1, 0, true},
        {"promptRemovedWithPromptId:", 1, 0, true},
        {"promptsClearedWithSessionId:", 1, 0, true}}},
      {neDaemonCallbackProtocol().interface().get(),
       {{"reportNetworkConnectionWithSessionId:host:port:pid:decision:observed:withReply:", 7, 1,
         false}}},
  };
  for (const auto& [interface, ops] : protocols) {
    // Equal sizes, together with a successful lookup of each listed selector below, leave no room
    // for a declared method that the table lacks.
    EXPECT_EQ(interface->methods().size(), ops.size()) << interface->name();
    for (const auto& op : ops) {
      const platform::XPCMethod* m = interface->method(op.selector);
      // ASSERT ends the test here, because the checks that follow dereference m.
      ASSERT_NE(m, nullptr) << op.selector;
      EXPECT_EQ(m->arguments.size(), op.arguments) << op.selector;
      EXPECT_EQ(m->oneWay, op.oneWay) << op.selector;
      if (!op.oneWay) {
        EXPECT_EQ(m->reply.size(), op.replies) << op.selector;
      }
    }
  }
  // A few types in full: enumerations travel as int64, the port as uint16, ids as int32.
  EXPECT_EQ(
      tarnDaemonProtocol()
          .interface()
          ->method("testNetworkWithCwd:policy:host:port:direction:transport:"
                   "promptOnUnknown:withReply:")
          ->arguments,
      (std::vector<XPCType>{XPCType::string, XPCType::optionalString, XPCType::string,
                            XPCType::uint16, XPCType::int64, XPCType::int64, XPCType::boolean}));
  // The filter's address came later: an older filter leaves it off.
  EXPECT_EQ(neDaemonCallbackProtocol()
                .interface()
                ->method("reportNetworkConnectionWithSessionId:host:port:pid:decision:observed:"
                         "withReply:")
                ->omissibleArguments,
            1u);
  // One reply value that is itself a list, so the reply count in the table stays 1 however many
  // pids are returned.
  EXPECT_EQ(tarnDaemonProtocol().interface()->method("getMonitoredPIDsWithReply:")->reply,
            std::vector<XPCType>{XPCType::int32List});
  // The optional type lets a reply say "nothing", which is distinct from sending empty bytes.
  EXPECT_EQ(tarnDaemonProtocol()
                .interface()
                ->method("getTrackedProcessesWithSessionId:withReply:")
                ->reply,
            std::vector<XPCType>{XPCType::optionalBytes});
}

// Records every call of the callback protocols as JSON and answers with fixed values.
class Recorder final : public TarnCLICallbackProtocol,
                       public TarnNotificationProtocol,
                       public TarnAgentProtocol,
                       public TarnAppCallbackProtocol,
                       public NEDaemonCallbackProtocol {
 public:
  // Each override logs a short tag followed by its arguments in declared order, so two swapped
  // arguments of the same type show up as a different JSON array.
  void receiveDenialNotificationWithSessionId(std::string s, Bytes d) override {
    record({"denial", s, std::string(textOf(d))});
  }
  void promptForTestDecisionWithDetailsData(Bytes d, ReplyBlock<std::int64_t> reply) override {
    // Logging comes before the reply here and in the other methods that answer: once the caller
    // sees the reply, the call is certain to be in the log.
    record({"prompt", std::string(textOf(d))});
    reply(1);
  }
  void receiveWriteBackFailureWithSessionId(std::string s, std::string m) override {
    record({"write-back", s, m});
  }
  void pingWithReply(ReplyBlock<bool> reply) override {
    record({"ping"});
    reply(true);
  }
  void sendDenialNotificationWithSessionId(std::string s, std::string p, Bytes d,
                                           ReplyBlock<bool> reply) override {
    record({"send", s, p, std::string(textOf(d))});
    reply(true);
  }
  void sessionStartedWithSessionId(std::string s, std::string a, std::string t, std::string m,
                                   ReplyBlock<bool> reply) override {
    record({"started", s, a, t, m});
    reply(true);
  }
  void sessionEndedWithSessionId(std::string s, std::uint64_t d, std::string r, std::uint32_t n,
                                 ReplyBlock<bool> reply) override {
    record({"ended", s, d, r, n});
    // Answers false where its neighbours answer true, so a reply delivered to the wrong callback
    // can be noticed.
    reply(false);
  }
  void setTelemetryEnabledWithEnabled(bool e, ReplyBlock<bool> reply) override {
    record({"telemetry", e});
    // Echoes the argument, so the test's false has to survive the trip in both directions.
    reply(e);
  }
  void getPromptsWithReply(ReplyBlock<Bytes> reply) override {
    record({"prompts"});
    reply(bytesOf("[]"));
  }
  void handlePromptWithPromptId(std::string id, std::string a, std::string l, std::string p,
                                ReplyBlock<bool, std::optional<std::string>> reply) override {
    record({"handle", id, a, l, p});
    // A refusal with a message; dismissPrompt below gives success without one, so between them
    // both states of the optional string are sent back.
    reply(false, "no such prompt");
  }
  void dismissPromptWithPromptId(std::string id,
                                 ReplyBlock<bool, std::optional<std::string>> reply) override {
    record({"dismiss", id});
    reply(true, std::nullopt);
  }
  void getBuildNumberWithReply(ReplyBlock<std::string> reply) override {
    record({"build"});
    reply("7");
  }
  void promptAddedWithPromptData(Bytes d) override { record({"added", std::string(textOf(d))}); }
  void promptRemovedWithPromptId(std::string id) override { record({"removed", id}); }
  void promptsClearedWithSessionId(std::string s) override { record({"cleared", s}); }
  // The address is the value a caller may omit. A call without it still arrives here, with an
  // empty string in its place.
  void reportNetworkConnectionWithSessionId(std::string s, std::string h, std::uint16_t port,
                                            std::int32_t pid, std::int64_t d, bool o,
                                            std::string address, ReplyBlock<bool> reply) override {
    record({"report", s, h, port, pid, d, o, address});
    reply(true);
  }

  // Returns a copy made under the lock, so the test can poll, sort and compare it while
  // connections may still be delivering calls.
  std::vector<json> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(json call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Guards calls_, which all five connections append to through the one shared Recorder.
  std::mutex mutex_;
  std::vector<json> calls_;
};

// Two ends of one socketpair: `server` exports protocol P, `client` calls it.
template <typename P>
struct Pair {
  // The object comes in as a shared_ptr to the protocol's base class, which is how a single
  // Recorder can serve five pairs of different protocols.
  Pair(const platform::XPCProtocol<P>& protocol, std::shared_ptr<P> object) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server = platform::XPCConnection::fromConnectedSocket(platform::UniqueFd(fds[0]));
    client = platform::XPCConnection::fromConnectedSocket(platform::UniqueFd(fds[1]));
    // Both ends get their interface, and the server its object, before either is resumed, so the
    // first message already finds its handler.
    server->setExportedInterface(protocol.interface());
    server->setExportedObject(protocol.exporting(std::move(object)));
    // The client is given the same interface as the server: it describes the calls this end may
    // send and the replies it can expect.
    client->setRemoteObjectInterface(protocol.interface());
    server->resume();
    client->resume();
  }
  // Shuts down both ends explicitly, the calling one first, without relying on when the last
  // shared_ptr to a connection goes away.
  ~Pair() {
    client->invalidate();
    server->invalidate();
  }
  std::shared_ptr<platform::XPCConnection> server, client;
};

TEST(XPCProtocolsIntegrationTest, CallbackAndAgentProtocolsCarryTheirArgumentsInOrder) {
  auto recorder = std::make_shared<Recorder>();
  Pair<TarnCLICallbackProtocol> cli(tarnCLICallbackProtocol(), recorder);
  Pair<TarnNotificationProtocol> notification(tarnNotificationProtocol(), recorder);
  Pair<TarnAgentProtocol> agent(tarnAgentProtocol(), recorder);
  Pair<TarnAppCallbackProtocol> app(tarnAppCallbackProtocol(), recorder);
  Pair<NEDaemonCallbackProtocol> ne(neDaemonCallbackProtocol(), recorder);

  TarnCLICallbackProxy cliProxy(cli.client->remoteObjectProxy());
  TarnNotificationProxy notificationProxy(notification.client->remoteObjectProxy());
  TarnAgentProxy agentProxy(agent.client->remoteObjectProxy());
  TarnAppCallbackProxy appProxy(app.client->remoteObjectProxy());
  NEDaemonCallbackProxy neProxy(ne.client->remoteObjectProxy());

  // Each step waits for its reply (or, one-way, for a call behind it on the same connection).
  Awaited<json> r1, r2, r3, r4, r5, r6, r7, r8, r9, r10, r11;
  cliProxy.receiveDenialNotificationWithSessionId("S", bytesOf("{}"));
  cliProxy.receiveWriteBackFailureWithSessionId("S", "disk full");
  // Callbacks capture their Awaited by copy, here and below. The copy that is set and the original
  // that is waited on must therefore share one result.
  cliProxy.promptForTestDecisionWithDetailsData(bytesOf("{\"kind\":\"file\"}"),
                                                [r1](std::int64_t d) { r1.set(d); });
  EXPECT_EQ(r1.wait(), json(1));
  notificationProxy.pingWithReply([r2](bool b) { r2.set(b); });
  notificationProxy.sendDenialNotificationWithSessionId("S", "/p", bytesOf("d"),
                                                        [r3](bool b) { r3.set(b); });
  notificationProxy.sessionStartedWithSessionId("S", "claude", "file", "observe_overwrite",
                                                [r4](bool b) { r4.set(b); });
  // The largest 64-bit and 32-bit unsigned values: neither fits the signed type of its width, and
  // a detour through double would round the first up to 2^64.
  notificationProxy.sessionEndedWithSessionId("S", 18446744073709551615ULL, "daemon_died",
                                              4294967295U, [r5](bool b) { r5.set(b); });
  notificationProxy.setTelemetryEnabledWithEnabled(false, [r6](bool b) { r6.set(b); });
  // All five calls are sent before the first wait, so several may be outstanding at once and each
  // reply has to find its own callback: true for r2 to r4, false for r5 and r6.
  EXPECT_EQ(r2.wait(), json(true));
  EXPECT_EQ(r3.wait(), json(true));
  EXPECT_EQ(r4.wait(), json(true));
  EXPECT_EQ(r5.wait(), json(false));
  EXPECT_EQ(r6.wait(), json(false));
  agentProxy.getPromptsWithReply([r7](Bytes b) { r7.set(std::string(textOf(b))); });
  agentProxy.handlePromptWithPromptId("ID", "deny", "permanent", "/p",
                                      [r8](bool ok, std::optional<std::string> m) {
                                        r8.set({ok, m.value_or("")});
                                      });
  agentProxy.dismissPromptWithPromptId("ID", [r9](bool ok, std::optional<std::string> m) {
    // Records only whether a message exists; value_or("") as used above could not tell an absent
    // message from an empty one.
    r9.set({ok, m.has_value()});
  });
  agentProxy.getBuildNumberWithReply([r10](std::string b) { r10.set(b); });
  EXPECT_EQ(r7.wait(), json("[]"));
  EXPECT_EQ(r8.wait(), json({false, "no such prompt"}));
  EXPECT_EQ(r9.wait(), json({true, false}));
  EXPECT_EQ(r10.wait(), json("7"));
  appProxy.promptAddedWithPromptData(bytesOf("{}"));
  appProxy.promptRemovedWithPromptId("ID");
  appProxy.promptsClearedWithSessionId("S");
  // The negative pid shows that the sign is kept; read as unsigned, -7 would be logged as
  // 4294967289.
  neProxy.reportNetworkConnectionWithSessionId("S", "h", 53, -7, 2, true, "192.0.2.1",
                                               [r11](bool b) { r11.set(b); });
  EXPECT_EQ(r11.wait(), json(true));
  // A filter built before the address was added leaves it off; one more value is refused.
  const std::string report =
      "reportNetworkConnectionWithSessionId:host:port:pid:decision:observed:withReply:";
  Awaited<json> older, longer;
  // Calls by selector because the typed proxy method takes an address. Six values are sent, and
  // the braced types give port, pid and decision the widths the method declares, where bare
  // literals would all be int.
  platform::xpcCall(ne.client->remoteObjectProxy(), report,
                    std::function<void(bool)>([older](bool b) { older.set(b); }), std::string("S"),
                    std::string("old"), std::uint16_t{80}, std::int32_t{1}, std::int64_t{2}, false);
  EXPECT_EQ(older.wait(), json(true));
  // Eight values, one above the seven declared. The reply callback and the error handler fill the
  // same Awaited, so if the call were accepted, longer would hold true and the text match below
  // would fail.
  platform::xpcCall(ne.client->remoteObjectProxyWithErrorHandler(
                        [longer](const platform::XPCError& e) { longer.set(e.description); }),
                    report, std::function<void(bool)>([longer](bool b) { longer.set(b); }),
                    std::string("S"), std::string("new"), std::uint16_t{80}, std::int32_t{1},
                    std::int64_t{2}, false, std::string("a"), std::string("b"));
  // The lower bound is seven declared values less the one that may be omitted. If no result
  // arrives, value_or supplies null, whose dump is "null", and the match fails without an
  // exception.
  EXPECT_THAT(longer.wait().value_or(json()).dump(),
              ::testing::HasSubstr("expected 6 to 7 values, got 8"));
  // Nothing follows the one-way messages to the app on their connection: wait for them.
  for (int i = 0; i < 500 && recorder->calls().size() < 17; ++i) {
    // Polls for at most 500 times 10 ms, about five seconds. The 17 calls are 3 for the CLI, 5
    // notifications, 4 for the agent, 3 for the app and 2 reports; if some never arrive, the
    // comparison below fails and shows which.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::vector<json> calls = recorder->calls();
  // Calls on different connections may be logged in any order, so both lists are sorted by JSON's
  // own ordering. This checks which calls arrived and how often, not their sequence.
  std::sort(calls.begin(), calls.end());
  std::vector<json> expected{
      {"added", "{}"},
      {"build"},
      {"cleared", "S"},
      {"denial", "S", "{}"},
      {"dismiss", "ID"},
      {"ended", "S", 18446744073709551615ULL, "daemon_died", 4294967295U},
      {"handle", "ID", "deny", "permanent", "/p"},
      {"ping"},
      {"prompt", "{\"kind\":\"file\"}"},
      {"prompts"},
      {"removed", "ID"},
      {"report", "S", "h", 53, -7, 2, true, "192.0.2.1"},
      {"report", "S", "old", 80, 1, 2, false, ""},
      {"send", "S", "/p", "d"},
      {"started", "S", "claude", "file", "observe_overwrite"},
      {"telemetry", false},
      {"write-back", "S", "disk full"},
  };
  std::sort(expected.begin(), expected.end());
  // No expected row contains "new", so equality also proves that the refused eight-value call
  // never reached the Recorder.
  EXPECT_EQ(calls, expected);
}

}  // namespace
}  // namespace tarn::testing
