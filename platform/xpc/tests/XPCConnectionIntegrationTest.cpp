/*
 * Tests connections and listeners over real Unix sockets, mostly with both ends in the test
 * process. The fixture's listen() serves a TestProtocol object, dial() makes a client, and echo()
 * turns one call into an Outcome, while rawSocket() and frame() go around the client to send bytes
 * by hand. What the server side saw is gathered in a shared Server record, and log lines in a
 * capturing sink. Results arrive through callbacks, so the tests wait on Awaited values or poll
 * with a limit.
 */
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TestService.h"
#include "XPCTestSupport.h"
#include "log/Log.h"
#include "xpc/XPCFrame.h"
#include "xpc/XPCInboundBudget.h"
#include "xpc/XPCListener.h"

namespace tarn::platform::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The answer of one call: its reply, or the error handler's error.
struct Outcome {
  // echo() sets exactly one of the two: `reply` on an answer, `error` on a failure or when no
  // answer came in time.
  std::optional<std::string> reply;
  std::optional<XPCError> error;
};

class XPCConnectionIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<CapturingSink>();
    setLogSink(capture_);
  }
  void TearDown() override {
    // A test that did not call listen() has no listener. Invalidating comes first, while the
    // capturing sink is still in place.
    if (listener_) listener_->invalidate();
    setLogSink(nullptr);
  }

  // A null `served` means a new TestService whose vanish() does nothing. The assertion at the end
  // returns from this helper alone, so after a failed resume() the test body still runs on.
  void listen(std::shared_ptr<TestProtocol> served = nullptr) {
    if (!served) served = std::make_shared<TestService>([] {});
    listener_ = XPCListener::forService(kService);
    // The handlers may run after the test ends: they hold `server_`, not the fixture.
    listener_->setDelegate([server = server_, served](const std::shared_ptr<XPCConnection>& c) {
      // Counts calls of the delegate, so a connection that `refuse` turns away below is included.
      ++server->accepted;
      {
        std::lock_guard lock(server->mutex);
        server->connections.push_back(c);
      }
      c->setExportedInterface(testProtocol().interface());
      c->setExportedObject(testProtocol().exporting(served));
      c->setRemoteObjectInterface(echoBackProtocol().interface());
      c->setInvalidationHandler([server] { ++server->invalidations; });
      // The return value is what accepts the connection: no resume() is called on it here, unlike
      // on a dialled one.
      return !server->refuse.load();
    });
    ASSERT_TRUE(listener_->resume());
  }

  // Returns a resumed client that has not connected yet; its first message does that.
  std::shared_ptr<XPCConnection> dial() {
    auto c = XPCConnection::forService(kService);
    c->setRemoteObjectInterface(testProtocol().interface());
    c->resume();
    return c;
  }

  // Blocks until the reply or the error handler comes. A timeout is reported with the code
  // `invalid`, the same as for an invalidated connection, so the description is what tells them
  // apart.
  static Outcome echo(const std::shared_ptr<XPCConnection>& c, const std::string& text) {
    Awaited<Outcome> done;
    TestProxy proxy(c->remoteObjectProxyWithErrorHandler([&](const XPCError& e) {
      done.set(Outcome{std::nullopt, e});
    }));
    proxy.echo(text, [&](std::string s) { done.set(Outcome{s, std::nullopt}); });
    auto r = done.wait();
    return r ? *r : Outcome{std::nullopt, XPCError{XPCErrorCode::invalid, "no answer in 5 s"}};
  }

  // Needs listen() to have run, and a path that fits sun_path with its terminating null. The
  // caller owns the descriptor and closes it.
  int rawSocket() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = listener_->socketPath();
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return fd;
  }

  // Puts the body's length in front as four bytes, highest first. A body of 300 bytes, 0x12C, gets
  // the header 00 00 01 2C.
  static std::string frame(const std::string& body) {
    std::string f(4, '\0');
    f[0] = char(body.size() >> 24);
    f[1] = char(body.size() >> 16);
    f[2] = char(body.size() >> 8);
    f[3] = char(body.size());
    return f + body;
  }

  // Reads until the peer closes; false when it stays open for 5 s.
  static bool readsToEnd(int fd) {
    // The limit holds for one recv, so a peer that keeps sending can make the whole read take
    // longer.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char buffer[65536];
    while (true) {
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n == 0) return true;
      // A reset counts as closed too, since Linux reports one when the peer closes a Unix socket
      // with our bytes still unread. A timeout gives EAGAIN and so false.
      if (n < 0) return errno == ECONNRESET;
    }
  }

  // Log lines may trail what the peer sees by a moment.
  bool logged(std::string_view text, std::chrono::seconds limit = 10s) {
    // Returns as soon as the text turns up, so the full limit is spent just when the line is
    // missing.
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
      if (capture_->contains("xyz.quorlin.tarn", text)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static constexpr const char* kService = "xyz.quorlin.tarn.test";
  // Members are destroyed in reverse order, so the directory outlives the listener declared after
  // it.
  RuntimeDirectory dir_;
  std::shared_ptr<CapturingSink> capture_;
  std::shared_ptr<XPCListener> listener_;
  // What the server side saw.
  struct Server {
    // The counters are atomic because handlers change them while the test thread polls them
    // without the mutex.
    std::atomic<int> accepted{0};
    std::atomic<int> invalidations{0};
    std::atomic<bool> refuse{false};
    std::mutex mutex;
    // Guarded by `mutex`. Holding the server's ends here keeps them alive for tests that look at
    // their peer identity.
    std::vector<std::shared_ptr<XPCConnection>> connections;
  };
  std::shared_ptr<Server> server_ = std::make_shared<Server>();
};

TEST_F(XPCConnectionIntegrationTest, ACallGetsItsReply) {
  listen();
  auto c = dial();
  EXPECT_EQ(echo(c, "hello").reply, "hello");
  // An empty string is a real reply: `reply` holds a value, where a failed call would leave it
  // unset.
  EXPECT_EQ(echo(c, "").reply, "");
  c->invalidate();
}

TEST_F(XPCConnectionIntegrationTest, CreatingAndResumingDoesNotReachThePeer) {
  listen();
  auto c = dial();
  // Gives a connection made too early time to show up; a count of zero straight after dial() would
  // prove little.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_->accepted, 0);
  EXPECT_EQ(c->processIdentifier(), 0);
  EXPECT_EQ(echo(c, "x").reply, "x");
  EXPECT_EQ(server_->accepted, 1);
  EXPECT_EQ(c->processIdentifier(), ::getpid());
  c->invalidate();
}

TEST_F(XPCConnectionIntegrationTest, MessagesSentBeforeResumeWaitForIt) {
  listen();
  auto c = XPCConnection::forService(kService);
  c->setRemoteObjectInterface(testProtocol().interface());
  Awaited<std::string> done;
  // The proxy is a temporary that is gone when the statement ends, so the queued call and its
  // callback have to live on without it.
  TestProxy(c->remoteObjectProxy()).echo("early", [&](std::string s) { done.set(s); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.isSet());
  c->resume();
  EXPECT_EQ(done.wait(), "early");
  c->invalidate();
}

TEST_F(XPCConnectionIntegrationTest, NoListenerFailsTheFirstCallAtOnceAndInvalidates) {
  auto c = XPCConnection::forService(kService);
  c->setRemoteObjectInterface(testProtocol().interface());
  Awaited<bool> invalidated;
  // The handler owns what it touches through copies, so it can run after the test body has
  // returned.
  auto invalidations = std::make_shared<std::atomic<int>>(0);
  c->setInvalidationHandler([invalidations, invalidated] {
    ++*invalidations;
    invalidated.set(true);
  });
  c->resume();
  const auto start = Clock::now();
  Outcome first = echo(c, "x");
  // Sets failing at once apart from failing after a wait for a listener to appear.
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.error->code, XPCErrorCode::invalid);
  EXPECT_NE(first.error->description.find(kService), std::string::npos);
  EXPECT_TRUE(invalidated.wait());
  Outcome second = echo(c, "y");
  ASSERT_TRUE(second.error);
  // The first error named the service that could not be reached. Later calls meet a connection
  // that is already invalid and get this general text.
  EXPECT_EQ(second.error->description, "The connection was invalidated");
  // Leaves time for a wrong second call of the handler, which the count would then show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(*invalidations, 1);
}

TEST_F(XPCConnectionIntegrationTest, OneWayMessagesArriveInOrder) {
  auto service = std::make_shared<TestService>([] {});
  listen(service);
  auto c = dial();
  TestProxy proxy(c->remoteObjectProxy());
  for (int i = 0; i < 2000; ++i) proxy.note(i);
  Awaited<std::vector<std::int32_t>> notes;
  // Works as a barrier: sent last on the same connection and served in order, it is answered after
  // the 2000 notes have been stored.
  proxy.notes([&](std::vector<std::int32_t> n) { notes.set(n); });
  auto got = notes.wait();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ((*got)[i], i);
  c->invalidate();
}

TEST_F(XPCConnectionIntegrationTest, CallsOfOneConnectionAreServedInOrder) {
  listen();
  auto c = dial();
  TestProxy proxy(c->remoteObjectProxy());
  std::mutex m;
  std::vector<std::string> order;
  Awaited<bool> both;
  // If the calls ran side by side, the echo would finish within these 300 ms and stand first in
  // `order`.
  proxy.pause(300, [&](bool) {
    std::lock_guard lock(m);
    order.push_back("pause");
  });
  proxy.echo("echo", [&](std::string s) {
    {
      std::lock_guard lock(m);
      order.push_back(s);
    }
    // Set after the lock is released, so the test thread it wakes does not run into a mutex still
    // held here.
    both.set(true);
  });
  ASSERT_TRUE(both.wait());
  std::lock_guard lock(m);
  EXPECT_EQ(order, (std::vector<std::string>{"pause", "echo"}));
  c->invalidate();
}

TEST_F(XPCConnectionIntegrationTest, TwoConnectionsAreServedConcurrently) {
  listen();
  auto slow = dial();
  auto fast = dial();
  Awaited<bool> paused;
  TestProxy(slow->remoteObjectProxy()).pause(1500, [&](bool) { paused.set(true); });
  std::this_thread::sleep_for(50ms);
  const auto start = Clock::now();
  EXPECT_EQ(echo(fast, "quick").reply, "quick");
  // The pause started about 50 ms before `start`, so an echo queued behind it would take around
  // 1450 ms. Staying under 700 ms shows that the two connections do not share a queue.
  EXPECT_LT(Clock::now() - start, 700ms);
  EXPECT_FALSE(paused.isSet());
  EXPECT_TRUE(paused.wait());
  slow->invalidate();
  fast->invalidate();
}

// Answers every call twice and counts how many answers went out.
class TwiceAnswering final : public XPCExportedObject {
 public:
  // Makes three attempts to answer, two replies and a failure, and keeps what each one returned.
  void invoke(const std::string&, nlohmann::json& args, std::vector<UniqueFd>&,
              XPCReply reply) override {
    first = reply.send(nlohmann::json::array({args[0]}));
    second = reply.send(nlohmann::json::array({"again"}));
    third = reply.fail("too late");
  }
  // The starting values are the opposite of what the test expects, so a field that invoke() did
  // not set fails its check.
  std::atomic<bool> first{false}, second{true}, third{true};
};

TEST_F(XPCConnectionIntegrationTest, AReplyGoesOutOnce) {
  auto twice = std::make_shared<TwiceAnswering>();
  listener_ = XPCListener::forService(kService);
  listener_->setDelegate([twice](const std::shared_ptr<XPCConnection>& c) {
    c->setExportedInterface(testProtocol().interface());
    c->setExportedObject(twice);
    return true;
  });
  ASSERT_TRUE(listener_->resume());
  auto c = dial();
  std::atomic<int> replies{0};
  std::atomic<int> errors{0};
  Awaited<bool> done;
  TestProxy(c->remoteObjectProxyWithErrorHandler([&](const XPCError&) {
    ++errors;
  })).echo("once", [&](std::string s) {
    EXPECT_EQ(s, "once");
    ++replies;
    done.set(true);
  });
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(echo(c, "later").reply, "later");  // the extra answers never reach a later call
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(errors, 0);
  EXPECT_TRUE(twice->first);
  EXPECT_FALSE(twice->second);
  EXPECT_FALSE(twice->third);
  c->invalidate();
}

TEST_F(XPCConnectionIntegrationTest, ACallLeftUnansweredIsRefused) {
  listen();
  auto c = dial();
  Awaited<XPCError> error;
  TestProxy(c->remoteObjectProxyWithErrorHandler([&](const XPCError& e) {
    error.set(e);
  })).ignore([&](bool) { ADD_FAILURE() << "no reply was sent"; });
  auto e = error.wait();
  ASSERT_TRUE(e);
  // The served method returned without calling its callback. The caller hears of that as an error
  // and need not wait for a timeout.
  EXPECT_EQ(e->code, XPCErrorCode::replyInvalid);
  EXPECT_NE(e->description.find("not answered"), std::string::npos);
  c->invalidate();
}

TEST_F(XPCConnectionIntegrationTest, CallsThatDoNotFitTheInterfaceAreRefusedAndLogged) {
  listen();
  // This interface disagrees with testProtocol() on purpose, so the calls agree with the client's
  // own table and the mismatch shows against the server's. An XPCMethod lists argument types,
  // reply types and whether the message is one-way.
  auto wide = std::make_shared<XPCInterface>("Wide");
  wide->add("bogus:withReply:", XPCMethod{{XPCType::string}, {XPCType::boolean}, false});
  wide->add("echo:withReply:", XPCMethod{{XPCType::int64}, {XPCType::string}, false});
  wide->add("pause:withReply:", XPCMethod{{}, {XPCType::boolean}, false});
  wide->add("note:", XPCMethod{{XPCType::int64}, {}, true});
  wide->add("notesWithReply:", XPCMethod{{}, {XPCType::string}, false});  // wrong reply type
  auto c = XPCConnection::forService(kService);
  c->setRemoteObjectInterface(wide);
  c->resume();

  // The first three calls do not fit what the server exports. The last is a proper call whose
  // reply, a list, is not the string that "Wide" declares. Messages count values from 1, so the
  // lone argument 5 is "value 1".
  const struct {
    const char* selector;
    nlohmann::json args;
    const char* logged;
  } cases[] = {
      {"bogus:withReply:", nlohmann::json::array({"x"}), "unrecognized selector bogus:withReply:"},
      {"echo:withReply:", nlohmann::json::array({5}), "value 1 is not a valid string"},
      {"pause:withReply:", nlohmann::json::array(), "expected 1 values, got 0"},
      {"notesWithReply:", nlohmann::json::array(), "does not fit the interface"},
  };
  // The cases share one connection, so from the second on they also show that a refused call
  // leaves it usable.
  for (const auto& k : cases) {
    Awaited<XPCError> error;
    c->remoteObjectProxyWithErrorHandler([&](const XPCError& e) {
       error.set(e);
     }).call(k.selector, k.args, [&](XPCReplyValues) { ADD_FAILURE() << k.selector; });
    auto e = error.wait();
    ASSERT_TRUE(e) << k.selector;
    EXPECT_EQ(e->code, XPCErrorCode::replyInvalid) << k.selector;
    EXPECT_TRUE(logged(k.logged)) << k.logged;
  }
  // A one-way message that does not fit is dropped with a log line; the connection lives on.
  c->remoteObjectProxy().send("note:", nlohmann::json::array({"not a number"}));
  // Echoing a string needs the real interface, since "Wide" declares that argument as an int64.
  auto good = XPCConnection::forService(kService);
  good->setRemoteObjectInterface(testProtocol().interface());
  good->resume();
  EXPECT_EQ(echo(good, "fine").reply, "fine");
  c->invalidate();
  good->invalidate();
}

TEST_F(XPCConnectionIntegrationTest, ServedCallsKnowTheirConnectionAndPeer) {
  listen();
  EXPECT_EQ(XPCConnection::currentConnection(), nullptr);
  auto c = dial();
  Awaited<std::pair<std::int32_t, std::uint32_t>> who;
  TestProxy(c->remoteObjectProxy()).whoAmI([&](std::int32_t pid, std::uint32_t uid) {
    who.set({pid, uid});
    EXPECT_EQ(XPCConnection::currentConnection(), nullptr);  // a reply is not a served call
  });
  auto got = who.wait();
  ASSERT_TRUE(got);
  // Both ends are in this process, so the peer's pid and uid are the test's own.
  EXPECT_EQ(got->first, ::getpid());
  EXPECT_EQ(got->second, ::geteuid());
  {
    std::lock_guard lock(server_->mutex);
    ASSERT_EQ(server_->connections.size(), 1u);
    auto peer = server_->connections[0]->peerIdentity();
    EXPECT_EQ(peer.pid, ::getpid());
    EXPECT_EQ(peer.gid, ::getegid());
    ASSERT_TRUE(peer.pidfd);
    EXPECT_TRUE(peerAlive(peer));
  }
  c->invalidate();
}

// A resolver names the peer before the delegate sees the connection, from the accepted socket:
// here the peer's socket, whose inode the dialling side knows.
TEST_F(XPCConnectionIntegrationTest, APeerResolverNamesThePeerFromTheAcceptedSocket) {
  listen();
  Awaited<ino_t> resolvedFrom;
  // Installed after listen() but before the connect below, so it is in place for the first
  // connection.
  listener_->setPeerResolver([&](int fd, PeerIdentity recorded) {
    resolvedFrom.set(peerSocketInode(fd));
    // The pid is replaced and the uid left as recorded, so the checks below can tell a resolved
    // field from a recorded one.
    recorded.pid = 1;
    return recorded;
  });
  const int fd = rawSocket();
  struct stat own {};
  ASSERT_EQ(::fstat(fd, &own), 0);
  const auto from = resolvedFrom.wait();
  ASSERT_TRUE(from);
  EXPECT_EQ(*from, own.st_ino);
  // The resolver runs before the delegate, so `accepted` may still be 0 when `resolvedFrom` is
  // set.
  for (auto end = Clock::now() + 5s; server_->accepted == 0 && Clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(server_->mutex);
    ASSERT_EQ(server_->connections.size(), 1u);
    EXPECT_EQ(server_->connections[0]->processIdentifier(), 1);
    EXPECT_EQ(server_->connections[0]->effectiveUserIdentifier(), ::geteuid());
  }
  ::close(fd);
}

TEST_F(XPCConnectionIntegrationTest, DescriptorsTravelWithAMessage) {
  listen();
  auto c = dial();
  FILE* f = std::tmpfile();
  std::fputs("contents of the file", f);
  // Without the flush the text could still sit in the stdio buffer, and the server would read an
  // empty file.
  std::fflush(f);
  // The duplicate survives the fclose() below, and an open descriptor keeps the nameless temporary
  // file in existence.
  auto fd = shareFd(UniqueFd(::dup(::fileno(f))));
  std::fclose(f);
  Awaited<std::string> read;
  TestProxy(c->remoteObjectProxy()).readFile(fd, [&](std::string s) { read.set(s); });
  EXPECT_EQ(read.wait(), "contents of the file");
  c->invalidate();
}

// The client's side of askBack.
class EchoBackService final : public EchoBack {
 public:
  void echo(std::string text, std::function<void(std::string)> reply) override {
    // The added mark shows that the text went through the client: "ping" becomes "ping!", and the
    // server then makes it "back: ping!".
    reply(text + "!");
  }
};

TEST_F(XPCConnectionIntegrationTest, CallsRunInBothDirectionsOnOneConnection) {
  listen();
  auto c = dial();
  // The connection is already resumed, but nothing has been sent yet, so the export is in place
  // before the server can call back.
  c->setExportedInterface(echoBackProtocol().interface());
  c->setExportedObject(echoBackProtocol().exporting(std::make_shared<EchoBackService>()));
  Awaited<std::string> answer;
  TestProxy(c->remoteObjectProxy()).askBack("ping", [&](std::string s) { answer.set(s); });
  EXPECT_EQ(answer.wait(), "back: ping!");

  // Without an exported object the server's call back is refused, not left hanging.
  auto bare = dial();
  Awaited<std::string> refused;
  TestProxy(bare->remoteObjectProxy()).askBack("ping", [&](std::string s) { refused.set(s); });
  auto r = refused.wait();
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("error: "), std::string::npos);
  c->invalidate();
  bare->invalidate();
}

TEST_F(XPCConnectionIntegrationTest, InvalidateFailsOutstandingAndLaterCalls) {
  listen();
  auto c = dial();
  auto invalidations = std::make_shared<std::atomic<int>>(0);
  c->setInvalidationHandler([invalidations] { ++*invalidations; });
  Awaited<XPCError> outstanding;
  TestProxy(c->remoteObjectProxyWithErrorHandler([&](const XPCError& e) {
    outstanding.set(e);
  })).pause(2000, [&](bool) { ADD_FAILURE() << "the reply came after invalidate"; });
  // Gives the call time to reach the server, so that it is outstanding and not just queued when
  // the connection is invalidated.
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  c->invalidate();
  // Repeated on purpose: the handler must still have run just once at the end.
  c->invalidate();
  auto e = outstanding.wait();
  ASSERT_TRUE(e);
  // Far below the 2000 ms pause, so the error comes from invalidate() and not from the server
  // finishing.
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_EQ(e->code, XPCErrorCode::invalid);
  Outcome later = echo(c, "x");
  ASSERT_TRUE(later.error);
  EXPECT_EQ(later.error->code, XPCErrorCode::invalid);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(*invalidations, 1);
  EXPECT_TRUE(c->isInvalidated());
}

TEST_F(XPCConnectionIntegrationTest, TheServerSideIsInvalidatedWhenItsPeerGoes) {
  listen();
  auto c = dial();
  EXPECT_EQ(echo(c, "x").reply, "x");
  c->invalidate();
  // Polls for up to 5 s, 500 times 10 ms, because the server notices the closed socket in its own
  // time.
  for (int i = 0; i < 500 && server_->invalidations == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server_->invalidations, 1);
}

TEST_F(XPCConnectionIntegrationTest, ARefusedPeerSeesItsCallFail) {
  server_->refuse = true;
  listen();
  auto c = dial();
  Awaited<bool> interrupted;
  c->setInterruptionHandler([&] { interrupted.set(true); });
  Outcome o = echo(c, "x");
  ASSERT_TRUE(o.error);
  // The code is `interrupted`, not `invalid` as when there is no listener: here the service was
  // reached and then closed the connection.
  EXPECT_EQ(o.error->code, XPCErrorCode::interrupted);
  EXPECT_TRUE(interrupted.wait());
  c->invalidate();
}

TEST_F(XPCConnectionIntegrationTest, MalformedStreamsCloseOnlyTheirConnection) {
  listen();
  auto good = dial();
  EXPECT_EQ(echo(good, "before").reply, "before");

  // The first two are bare headers, FF FF FF FF announcing 4294967295 bytes, so the length alone
  // must lead to the close. Their explicit size of 4 keeps the null bytes of the second in the
  // string. The last is valid JSON that claims two descriptors while none is sent.
  const struct {
    std::string bytes;
    const char* logged;
  } cases[] = {
      {std::string("\xff\xff\xff\xff", 4), "over the limit"},
      {std::string("\x01\x00\x00\x01", 4), "over the limit"},  // 16 MiB + 1
      {frame("{not json"), "not valid JSON"},
      {frame("{\"kind\":\"call\",\"id\":1,\"selector\":\"echo:withReply:\",\"args\":[\"a\"],"
             "\"fds\":2}"),
       "descriptors that did not arrive"},
  };
  for (const auto& k : cases) {
    int fd = rawSocket();
    ASSERT_EQ(::send(fd, k.bytes.data(), k.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(k.bytes.size()));
    EXPECT_TRUE(readsToEnd(fd)) << k.logged;
    ::close(fd);
    EXPECT_TRUE(logged(k.logged)) << k.logged;
  }
  // This connection was opened before the malformed ones and is used again after them, which shows
  // that they took down neither it nor the listener.
  EXPECT_EQ(echo(good, "after").reply, "after");
  good->invalidate();
}

TEST_F(XPCConnectionIntegrationTest, AnUnknownSelectorOverARawSocketGetsARefusal) {
  listen();
  int fd = rawSocket();
  std::string call = frame("{\"kind\":\"call\",\"id\":9,\"selector\":\"nope:\",\"args\":[]}");
  ASSERT_GT(::send(fd, call.data(), call.size(), MSG_NOSIGNAL), 0);
  char header[4];
  ASSERT_EQ(::recv(fd, header, 4, MSG_WAITALL), 4);
  // Uses the two low bytes of the header, enough for a body under 65536 bytes: 00 00 01 2C gives
  // 256 + 44 = 300.
  const std::size_t length = (std::size_t(std::uint8_t(header[2])) << 8) | std::uint8_t(header[3]);
  std::string body(length, '\0');
  ASSERT_EQ(::recv(fd, body.data(), length, MSG_WAITALL), static_cast<ssize_t>(length));
  auto reply = nlohmann::json::parse(body);
  EXPECT_EQ(reply["kind"], "reply");
  // The reply carries the id of its call, which is how a client can match the two.
  EXPECT_EQ(reply["id"], 9);
  EXPECT_EQ(reply["error"], "unrecognized selector nope:");
  ::close(fd);
}

TEST_F(XPCConnectionIntegrationTest, APeerThatStopsReadingIsCutOffWithoutStallingOthers) {
  listen();
  int fd = rawSocket();
  // Small calls with large replies that are never read: the server stops queueing at its limit.
  // Sent in one piece: the server reads no further calls while replies wait, so calls that came
  // apart would leave it paused short of the limit, not cutting the peer off.
  const std::string call =
      frame("{\"kind\":\"call\",\"id\":1,\"selector\":\"blob:withReply:\",\"args\":[4194304]}");
  // One call is 72 bytes with its header, so these 864 bytes ask for twelve replies of 4 MiB, 48
  // MiB in all.
  std::string calls;
  for (int i = 0; i < 12; ++i) calls += call;
  ASSERT_EQ(::send(fd, calls.data(), calls.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(calls.size()));
  auto good = dial();
  EXPECT_EQ(echo(good, "still served").reply, "still served");
  EXPECT_TRUE(logged("does not read", 60s));  // sanitizer builds take their time
  // Drains whatever replies had already gone out before it meets the end of the stream.
  EXPECT_TRUE(readsToEnd(fd));
  ::close(fd);
  EXPECT_EQ(echo(good, "and after").reply, "and after");
  good->invalidate();
}

// A peer that sends calls and never reads the replies is no longer read once its replies fill
// the queue: it cannot make the server hold more, and it is served again once it reads.
TEST_F(XPCConnectionIntegrationTest, APeerThatDoesNotReadItsRepliesIsReadNoFurther) {
  listen();
  int fd = rawSocket();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string call =
      frame("{\"kind\":\"call\",\"id\":1,\"selector\":\"echo:withReply:\",\"args\":[\"x\"]}");
  std::size_t sent = 0;
  std::size_t offset = 0;  // into the call being sent
  for (auto end = Clock::now() + 20s; Clock::now() < end;) {
    const ssize_t n = ::send(fd, call.data() + offset, call.size() - offset, MSG_NOSIGNAL);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      if (offset == call.size()) {
        offset = 0;
        ++sent;
      }
      continue;
    }
    // A full send buffer is the one failure expected here. Another error, such as a broken pipe,
    // would mean that the server cut the peer off when it should just pause.
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    pollfd p{fd, POLLOUT, 0};
    // A whole second without room to write is taken as the server having stopped; a shorter gap
    // may be a busy machine.
    if (::poll(&p, 1, 1000) == 0) break;  // the server stopped reading
  }
  // Without the pause the server reads on until its queue limit, over 100,000 calls.
  EXPECT_LT(sent, 60000u);
  auto good = dial();
  EXPECT_EQ(echo(good, "still served").reply, "still served");

  // Reading the replies lets it read the rest of the calls, and answer each.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The loop above may have stopped inside a call. The rest goes out first, as a partial frame
  // gets no answer, and `sent` counts complete calls.
  while (offset != 0 && offset < call.size()) {
    const ssize_t n = ::send(fd, call.data() + offset, call.size() - offset, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    offset += static_cast<std::size_t>(n);
    if (offset == call.size()) ++sent;
  }
  // With a limit, a server that does not start reading again ends the loop below through a short
  // recv, and the counts differ instead of the test hanging.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  std::size_t replies = 0;
  while (replies < sent) {
    char header[4];
    if (::recv(fd, header, 4, MSG_WAITALL) != 4) break;
    const std::size_t length =
        (std::size_t(std::uint8_t(header[2])) << 8) | std::uint8_t(header[3]);
    std::string body(length, '\0');
    if (::recv(fd, body.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) break;
    ++replies;
  }
  EXPECT_EQ(replies, sent);
  ::close(fd);
  good->invalidate();
}

TEST_F(XPCConnectionIntegrationTest, AListenerKeepsABoundedNumberOfConnections) {
  listen();
  // Root's connections are bounded by the listener's limit only; a user's by the user's.
  const std::size_t bound =
      ::geteuid() == 0 ? XPCListener::kMaxConnections : XPCListener::kMaxConnectionsPerUser;
  std::vector<int> open;
  // Bare sockets are enough to fill the places, since a connection counts once accepted, without a
  // message.
  for (std::size_t i = 0; i < bound; ++i) open.push_back(rawSocket());
  for (int i = 0; i < 1000 && server_->accepted < int(bound); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server_->accepted, int(bound));
  // Refused, again and again: on record once, not once each.
  for (int i = 0; i < 20; ++i) {
    int extra = rawSocket();
    // The kernel completes connect() before the listener decides, so a refusal is seen as a close
    // and not as a failed connect.
    EXPECT_TRUE(readsToEnd(extra));
    ::close(extra);
  }
  EXPECT_TRUE(logged("refused a connection of uid"));
  const auto records = capture_->records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const LogRecord& r) {
                            return r.message.find("refused a connection of uid") !=
                                   std::string::npos;
                          }),
            1);

  // Once one goes, a new one is served.
  ::close(open.back());
  open.pop_back();
  // The place is free once the server has noticed the close; dialling before that could be
  // refused.
  for (int i = 0; i < 500 && server_->invalidations == 0; ++i) std::this_thread::sleep_for(10ms);
  auto c = dial();
  EXPECT_EQ(echo(c, "room again").reply, "room again");
  c->invalidate();
  for (int fd : open) ::close(fd);
}

// The same fixture under another suite name, so a gtest filter can pick out the tests that need
// root.
class XPCConnectionRootTest : public XPCConnectionIntegrationTest {};

// Users share the listener: one holding all it may does not keep another out, and the last
// connections stay for users with none yet and for root.
TEST_F(XPCConnectionRootTest, NoUserLocksOutAnother) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as other users needs root";
  listen();
  // Other users need search permission on the directory to reach the socket inside it.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  auto as = [](uid_t uid, std::vector<std::string> rest) {
    std::vector<std::string> argv{XPC_TEST_PEER, "as", std::to_string(uid)};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return std::make_unique<ChildProcess>(std::move(argv));
  };
  constexpr uid_t kFirst = 4810;
  const auto perUser = std::to_string(XPCListener::kMaxConnectionsPerUser);
  // Keeps the child processes, and with them the connections they hold, until the test ends.
  std::vector<std::unique_ptr<ChildProcess>> holders;
  // One user past its share gets its share.
  holders.push_back(
      as(kFirst, {"hold", kService, std::to_string(XPCListener::kMaxConnectionsPerUser + 6)}));
  // The child tries for six more than a user may have and prints the number it kept, which must be
  // the limit.
  EXPECT_EQ(holders.back()->readLine(), perUser);
  auto other = as(kFirst + 1, {"call", kService, "user b"});
  EXPECT_EQ(other->readLine(), "user b");
  EXPECT_EQ(other->wait(), 0);

  // Users fill the listener up to its reserve ...
  const std::size_t open = XPCListener::kMaxConnections - XPCListener::kReservedConnections;
  // Starts with the connections of kFirst. The user after it made one call and has exited, so it
  // holds none.
  std::size_t held = XPCListener::kMaxConnectionsPerUser;
  for (uid_t uid = kFirst + 2; held < open; ++uid) {
    // A full share, or what is left for the last user: with a share of 64 and 100 places to fill,
    // 64 and then 36. The child asks for one more than that, so it meets the refusal too.
    const std::size_t want = std::min(XPCListener::kMaxConnectionsPerUser, open - held);
    holders.push_back(as(uid, {"hold", kService, std::to_string(want + 1)}));
    const std::string kept = holders.back()->readLine();
    EXPECT_EQ(kept, std::to_string(want)) << "uid " << uid;
    held += want;
  }
  // ... which a user with no connection yet, and root, still get into.
  auto newcomer = as(kFirst + 100, {"call", kService, "a newcomer"});
  EXPECT_EQ(newcomer->readLine(), "a newcomer");
  auto root = dial();
  EXPECT_EQ(echo(root, "root").reply, "root");
  root->invalidate();
  EXPECT_TRUE(logged("the user has 64 connections open"));
}

// A frame being read is held against its user's budget at what it costs once decoded, not at
// the length of its text: many tiny values cost many times their bytes.
TEST_F(XPCConnectionRootTest, AFrameIsHeldAtItsDecodedCost) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  listen();
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  constexpr uid_t kUser = 4830;
  constexpr std::size_t kAnnounced = 4 * XPCInboundBudget::kUncountedFrameBytes;
  constexpr std::size_t kChunk = 1024;
  // Cuts the framed text to kAnnounced bytes: 4 of header and kAnnounced - 4 of body. The last 4
  // bytes stay unsent, so the frame cannot complete and its budget stays held.
  const std::string partial = frame(std::string(kAnnounced, ' ')).substr(0, kAnnounced);
  const std::string path = listener_->socketPath();
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  // The peer's credentials are taken at connect: the child connects as the user and sends the
  // frame's start a piece at a time, one for each byte on `go`, never all of it. The budget is
  // taken by a read after the one that announced the frame.
  const pid_t child = ::fork();
  // The child leaves through _exit(), so it does not run the exit handlers copied from the test
  // process. Its codes name the step that failed: 2 for changing user, 3 for connecting, 4 for
  // sending.
  if (child == 0) {
    ::close(go[1]);
    // The order matters: groups go before the user id, because a process that has given up root
    // may no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
        ::setresuid(kUser, kUser, kUser) != 0) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ::_exit(3);
    char c;
    for (std::size_t sent = 0; sent < partial.size() && ::read(go[0], &c, 1) == 1;) {
      const std::size_t n = std::min(kChunk, partial.size() - sent);
      if (::send(fd, partial.data() + sent, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
        ::_exit(4);
      }
      sent += n;
    }
    // Keeps the socket open with the frame unfinished until the parent closes its end of the pipe.
    // The read can see that end because the child closed its own copy of the write end.
    while (::read(go[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(go[0]);
  // Worked out from the announced length and the limit on values, not from the bytes that have
  // come so far.
  const std::size_t expected = XPCInboundBudget::costOf(kAnnounced, kMaxUntrustedFrameValues);
  EXPECT_GT(expected, 10 * kAnnounced);
  std::size_t held = 0;
  for (auto end = Clock::now() + 10s; Clock::now() < end && held == 0;) {
    // One byte releases one piece of up to 1024 bytes. The loop stops once something is held, so
    // the child may not have sent all of `partial`.
    ASSERT_EQ(::write(go[1], "+", 1), 1);
    std::this_thread::sleep_for(20ms);
    held = XPCInboundBudget::shared().held(kUser);
  }
  EXPECT_EQ(held, expected);
  ::close(go[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Tells a child that failed at one of its steps from one that ran until the pipe closed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The connection gone, the budget is given back.
  for (auto end = Clock::now() + 10s; Clock::now() < end && held != 0;) {
    std::this_thread::sleep_for(10ms);
    held = XPCInboundBudget::shared().held(kUser);
  }
  EXPECT_EQ(held, 0u);
}

TEST_F(XPCConnectionIntegrationTest, OneServicePerSocket) {
  listen();
  auto second = XPCListener::forService(kService);
  auto refused = second->resume();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("another process listens"), std::string::npos);

  // A socket left behind by a listener that died is replaced.
  const std::string path = listener_->socketPath();
  // The first listener has to be gone, socket file included, because bind() below fails on a path
  // that exists.
  listener_->invalidate();
  listener_.reset();
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  // Bound and then closed without unlink(), the socket leaves a file at the path with no process
  // behind it.
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::close(stale);
  // Asserts that resume() succeeds over the stale file; the echo below then shows that the new
  // listener is the one answering.
  listen();
  auto c = dial();
  EXPECT_EQ(echo(c, "new").reply, "new");
  c->invalidate();
}

}  // namespace
}  // namespace tarn::platform::testing
