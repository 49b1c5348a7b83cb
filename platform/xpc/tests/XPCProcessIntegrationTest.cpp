/*
 * Runs the transport between two real processes, with a child started from the XPC_TEST_PEER
 * program on one side and the test on the other. A RuntimeDirectory comes first in each test,
 * because it sets where the service's socket is looked up. Answers, errors and interruptions reach
 * the test through Awaited, whose waits are bounded, so a lost message shows up as an empty value.
 * Closing the server's input makes it exit with 0, while a call to vanish makes it exit with 3.
 */
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TestService.h"
#include "XPCTestSupport.h"
#include "xpc/XPCListener.h"

namespace tarn::platform::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "xyz.quorlin.tarn.test.peer";

// Returns once the child has printed its ready line, which it does only after its listener has
// started. Dialling earlier could find nobody listening.
std::unique_ptr<ChildProcess> startServer() {
  auto child =
      std::make_unique<ChildProcess>(std::vector<std::string>{XPC_TEST_PEER, "serve", kService});
  EXPECT_EQ(child->readLine(), "ready");
  return child;
}

std::shared_ptr<XPCConnection> dial() {
  auto c = XPCConnection::forService(kService);
  c->setRemoteObjectInterface(testProtocol().interface());
  c->resume();
  return c;
}

TEST(XPCProcessIntegrationTest, AnotherProcessServesCallsAndIsIdentifiedByTheKernel) {
  RuntimeDirectory dir;
  auto server = startServer();
  auto c = dial();
  Awaited<std::string> answer;
  TestProxy(c->remoteObjectProxy()).echo("across", [&](std::string s) { answer.set(s); });
  EXPECT_EQ(answer.wait(), "across");
  // Read after the echo was answered, so the connection is known to have reached its peer by then.
  EXPECT_EQ(c->processIdentifier(), server->pid());
  EXPECT_EQ(c->effectiveUserIdentifier(), ::geteuid());

  Awaited<std::pair<std::int32_t, std::uint32_t>> who;
  TestProxy(c->remoteObjectProxy()).whoAmI([&](std::int32_t pid, std::uint32_t uid) {
    who.set({pid, uid});
  });
  // Empty if no answer came within the limit, so it is checked before its fields are read.
  auto got = who.wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, ::getpid());
  EXPECT_EQ(got->second, ::geteuid());
  c->invalidate();
  server->closeInput();
  EXPECT_EQ(server->wait(), 0);
}

// The caller's end of askBack. The added mark proves that the text passed through this process:
// "hi" becomes "hi!" here and returns from the server as "back: hi!".
class ExclaimingEchoBack final : public EchoBack {
 public:
  void echo(std::string text, std::function<void(std::string)> reply) override {
    reply(text + "!");
  }
};

// What the daemon and its clients rely on, between two processes: messages of one connection in
// order, two connections served apart, callbacks on the caller's own connection, and a
// descriptor handed over with a message.
TEST(XPCProcessIntegrationTest, OrderConcurrencyCallbacksAndDescriptorsAcrossProcesses) {
  RuntimeDirectory dir;
  auto server = startServer();
  auto ordered = dial();
  // Set on a connection that is already resumed. That is early enough, since the server has no
  // cause to call back before askBack.
  ordered->setExportedInterface(echoBackProtocol().interface());
  ordered->setExportedObject(echoBackProtocol().exporting(std::make_shared<ExclaimingEchoBack>()));
  std::vector<std::int32_t> sent;
  // The notes have no reply to wait for. The notes call follows them on the same connection, so
  // its answer equals the sent list only if the peer handled all 500 in order.
  for (std::int32_t i = 0; i < 500; ++i) {
    TestProxy(ordered->remoteObjectProxy()).note(i);
    sent.push_back(i);
  }
  Awaited<std::vector<std::int32_t>> received;
  TestProxy(ordered->remoteObjectProxy()).notes([&](std::vector<std::int32_t> n) {
    received.set(std::move(n));
  });
  EXPECT_EQ(received.wait(), sent);

  Awaited<std::string> back;
  TestProxy(ordered->remoteObjectProxy()).askBack("hi", [&](std::string s) { back.set(s); });
  EXPECT_EQ(back.wait(), "back: hi!");

  // A connection busy with a long call does not hold up another one.
  auto other = dial();
  Awaited<bool> slow;
  TestProxy(ordered->remoteObjectProxy()).pause(1000, [&](bool) { slow.set(true); });
  Awaited<std::string> quick;
  TestProxy(other->remoteObjectProxy()).echo("quick", [&](std::string s) { quick.set(s); });
  EXPECT_EQ(quick.wait(), "quick");
  // The pause has to be still running when the quick answer is in; if the connections were served
  // one after the other, it would have finished first.
  EXPECT_FALSE(slow.isSet());
  EXPECT_TRUE(slow.wait());

  FILE* f = std::tmpfile();
  std::fputs("handed over", f);
  // Moves the text from this process's stdio buffer into the file, where the peer can read it.
  std::fflush(f);
  // The duplicate stays open after fclose. It shares the file offset, which is at 11 after the
  // write, so the peer gets the text only by reading from the start of the file.
  auto fd = shareFd(UniqueFd(::dup(::fileno(f))));
  std::fclose(f);
  Awaited<std::string> read;
  TestProxy(other->remoteObjectProxy()).readFile(fd, [&](std::string s) { read.set(s); });
  EXPECT_EQ(read.wait(), "handed over");

  ordered->invalidate();
  other->invalidate();
  server->closeInput();
  EXPECT_EQ(server->wait(), 0);
}

TEST(XPCProcessIntegrationTest, APeerThatVanishesMidCallFailsTheCallAndInterrupts) {
  RuntimeDirectory dir;
  auto server = startServer();
  auto c = dial();
  Awaited<bool> interrupted;
  // Captured by value: the copy shares the same state, so the handler may run even after the
  // test's own variables are gone.
  c->setInterruptionHandler([interrupted] { interrupted.set(true); });

  Awaited<XPCError> error;
  TestProxy(c->remoteObjectProxyWithErrorHandler([&](const XPCError& e) {
    error.set(e);
  })).vanish([&](bool) { ADD_FAILURE() << "a vanished peer answered"; });
  auto e = error.wait();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, XPCErrorCode::interrupted);
  EXPECT_TRUE(interrupted.wait());
  EXPECT_EQ(server->wait(), 3);

  // Nothing listens now: the next call fails at once.
  Awaited<XPCError> none;
  // The same connection is used again with no listener behind it. This time the error is invalid,
  // not interrupted, and the connection is finished for good, so the last part needs a new one.
  TestProxy(c->remoteObjectProxyWithErrorHandler([&](const XPCError& e) {
    none.set(e);
  })).echo("nobody", [&](std::string) { ADD_FAILURE(); });
  ASSERT_TRUE(none.wait(1s));
  EXPECT_EQ(none.wait()->code, XPCErrorCode::invalid);
  EXPECT_TRUE(c->isInvalidated());

  // A new connection reaches a restarted peer.
  auto restarted = startServer();
  auto again = dial();
  Awaited<std::string> answer;
  TestProxy(again->remoteObjectProxy()).echo("again", [&](std::string s) { answer.set(s); });
  EXPECT_EQ(answer.wait(), "again");
  EXPECT_EQ(again->processIdentifier(), restarted->pid());
  again->invalidate();
}

TEST(XPCProcessIntegrationTest, AnInterruptedConnectionRedialsARestartedPeer) {
  RuntimeDirectory dir;
  auto server = startServer();
  auto c = dial();
  Awaited<std::string> first;
  TestProxy(c->remoteObjectProxy()).echo("one", [&](std::string s) { first.set(s); });
  ASSERT_EQ(first.wait(), "one");
  const pid_t firstPid = c->processIdentifier();

  Awaited<bool> interrupted;
  c->setInterruptionHandler([&] { interrupted.set(true); });
  server->closeInput();
  EXPECT_EQ(server->wait(), 0);
  // Waiting here matters: a call sent before the loss is noticed could go to the old peer and fail
  // with it. No call is pending, so an idle connection must report the interruption too.
  EXPECT_TRUE(interrupted.wait());

  // Started before the next call, because a call that finds nobody listening invalidates the
  // connection, as the test above shows.
  auto restarted = startServer();
  Awaited<std::string> second;
  TestProxy(c->remoteObjectProxy()).echo("two", [&](std::string s) { second.set(s); });
  EXPECT_EQ(second.wait(), "two");
  EXPECT_NE(c->processIdentifier(), firstPid);
  EXPECT_EQ(c->processIdentifier(), restarted->pid());
  c->invalidate();
}

TEST(XPCProcessIntegrationTest, AListenerSeesTheCallingProcess) {
  RuntimeDirectory dir;
  auto listener = XPCListener::forService(kService);
  Awaited<PeerIdentity> peer;
  // The callback does nothing here, since this service lives in the test process, which must not
  // exit.
  auto service = std::make_shared<TestService>([] {});
  listener->setDelegate([&](const std::shared_ptr<XPCConnection>& c) {
    peer.set(c->peerIdentity());
    c->setExportedInterface(testProtocol().interface());
    c->setExportedObject(testProtocol().exporting(service));
    return true;
  });
  // Has to succeed before the child starts, since the child calls as soon as it runs.
  ASSERT_TRUE(listener->resume());
  ChildProcess client({XPC_TEST_PEER, "call", kService, "from the child"});
  EXPECT_EQ(client.readLine(), "from the child");
  auto seen = peer.wait();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->pid, client.pid());
  EXPECT_EQ(seen->uid, ::geteuid());
  // A pid can be given to another process after the child is reaped; a pidfd keeps referring to
  // the process it was opened for.
  ASSERT_TRUE(seen->pidfd);
  EXPECT_EQ(client.wait(), 0);
  EXPECT_FALSE(peerAlive(*seen));  // the pidfd still names the exited (and reaped) child
  listener->invalidate();
}

}  // namespace
}  // namespace tarn::platform::testing
