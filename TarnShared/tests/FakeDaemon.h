/*
 * Runs a daemon service inside the test process, behind a real listener and real connections. Each
 * protocol method packs its arguments into a JSON array, wraps its reply in a closure and passes
 * both to answer(), which records the call and then runs, delays or keeps the closure as the
 * current Script says. FakeDaemonService exports one shared FakeDaemon to the connections it
 * accepts. One mutex guards script, call log and held replies, and replies run after it is
 * released. A test sets the script before the call it is meant for.
 */
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "TarnShared/XPCProtocols.h"
#include "XPCTestSupport.h"
#include "xpc/XPCListener.h"

namespace tarn::testing {

// A daemon service in this process that records each call's arguments (as JSON) and answers
// as a test sets up. Held replies are never answered until the test releases them.
class FakeDaemon final : public TarnDaemonProtocol {
 public:
  // The defaults answer at once with decision 1 and no message. The setters return the object
  // itself, so they chain, as in Script{}.held().saying("x"). The result is a reference, so when
  // the chain starts from a temporary it has to be used in the same expression.
  struct Script {
    std::chrono::milliseconds delay{0};
    bool hold = false;  // keep the reply unanswered
    std::int64_t decision = 1;
    // Calls that report success answer (false, message) when this is set, even to an empty string,
    // and (true, nullopt) otherwise. The test calls send it beside the decision, and the build
    // number call sends it as the build number.
    std::optional<std::string> message;
    std::optional<Bytes> trackedProcesses;

    Script& delayed(std::chrono::milliseconds d) { return delay = d, *this; }
    Script& held() { return hold = true, *this; }
    Script& deciding(std::int64_t d) { return decision = d, *this; }
    Script& saying(std::optional<std::string> m) { return message = std::move(m), *this; }
    Script& tracking(std::optional<Bytes> t) { return trackedProcesses = std::move(t), *this; }
  };

  // Replaces the whole script, so fields left unset in s return to their defaults. Replies already
  // held stay held, with the values they captured when the call came in.
  void setScript(Script s) {
    std::lock_guard lock(mutex_);
    script_ = std::move(s);
  }
  std::vector<nlohmann::json> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Answers what was held, late.
  void releaseHeld() {
    // Swapped out under the lock and run without it, because a reply may lead to code that takes
    // mutex_ again. The replies run on the caller's thread in the order of their calls, and a
    // second release finds the list empty.
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (auto& h : held) h();
  }

  void pingWithReply(ReplyBlock<bool> reply) override {
    answer({"ping"}, [reply] { reply(true); });
  }
  void registerSessionWithSessionId(std::string sessionId, std::optional<std::string> policyPath,
                                    std::string cwd, std::string home, std::string user,
                                    std::string registry, std::int32_t rootPid,
                                    std::int64_t sandboxMode,
                                    ReplyBlock<bool, std::optional<std::string>> reply) override {
    // The arguments are evaluated before answer() starts, so script() has let go of the
    // non-recursive mutex by the time answer() locks it. The message is fixed at this point,
    // however late the reply goes out.
    answer(
        {"register", sessionId, opt(policyPath), cwd, home, user, registry, rootPid, sandboxMode},
        [reply, m = script().message] { reply(!m, m); });
  }
  void deregisterSessionWithSessionId(std::string sessionId, ReplyBlock<bool> reply) override {
    // Two plain strings still give a JSON array: the library turns braces into an object only when
    // each element is itself a pair that starts with a string.
    answer({"deregister", sessionId}, [reply] { reply(true); });
  }
  void getTrackedProcessesWithSessionId(std::string sessionId,
                                        ReplyBlock<std::optional<Bytes>> reply) override {
    answer({"tracked", sessionId}, [reply, t = script().trackedProcesses] { reply(t); });
  }
  void getStatusWithReply(ReplyBlock<std::int32_t, std::string, std::string> reply) override {
    answer({"status"}, [reply] { reply(0, "1.2.3", "42"); });
  }
  void getNetworkExtensionBuildNumberWithReply(
      ReplyBlock<std::optional<std::string>> reply) override {
    answer({"neBuild"}, [reply, m = script().message] { reply(m); });
  }
  void pingNetworkExtensionWithReply(ReplyBlock<bool> reply) override {
    answer({"nePing"}, [reply] { reply(true); });
  }
  void getMonitoredPIDsWithReply(ReplyBlock<std::vector<std::int32_t>> reply) override {
    // The negative entry shows whether the sign survives the transfer.
    answer({"pids"}, [reply] { reply({1, 2, -3}); });
  }
  void addPolicyOverrideWithSessionId(std::string sessionId, std::string policyPath,
                                      Bytes overrideJSON,
                                      ReplyBlock<bool, std::optional<std::string>> reply) override {
    // Recorded as text and not parsed, so a test can compare the override exactly, key order
    // included.
    answer({"override", sessionId, policyPath, std::string(textOf(overrideJSON))},
           [reply, m = script().message] { reply(!m, m); });
  }
  void shutdownWithReply(ReplyBlock<bool> reply) override {
    answer({"shutdown"}, [reply] { reply(true); });
  }
  void testFileWithCwd(std::string cwd, std::optional<std::string> policy, std::int64_t action,
                       std::string path, bool promptOnUnknown,
                       ReplyBlock<std::int64_t, std::optional<std::string>> reply) override {
    answer({"testFile", cwd, opt(policy), action, path, promptOnUnknown}, testAnswer(reply));
  }
  void testNetworkWithCwd(std::string cwd, std::optional<std::string> policy, std::string host,
                          std::uint16_t port, std::int64_t direction, std::int64_t transport,
                          bool promptOnUnknown,
                          ReplyBlock<std::int64_t, std::optional<std::string>> reply) override {
    answer({"testNetwork", cwd, opt(policy), host, port, direction, transport, promptOnUnknown},
           testAnswer(reply));
  }
  void testExecWithCwd(std::string cwd, std::optional<std::string> policy, std::string command,
                       std::vector<std::string> args, bool promptOnUnknown,
                       ReplyBlock<std::int64_t, std::optional<std::string>> reply) override {
    answer({"testExec", cwd, opt(policy), command, args, promptOnUnknown}, testAnswer(reply));
  }
  void testEnvironmentWithCwd(std::string cwd, std::optional<std::string> policy,
                              std::string variable, bool promptOnUnknown,
                              ReplyBlock<std::int64_t, std::optional<std::string>> reply) override {
    answer({"testEnvironment", cwd, opt(policy), variable, promptOnUnknown}, testAnswer(reply));
  }
  void testIoDeviceWithCwd(std::string cwd, std::optional<std::string> policy,
                           std::string userClientClass, bool promptOnUnknown,
                           ReplyBlock<std::int64_t, std::optional<std::string>> reply) override {
    answer({"testIoDevice", cwd, opt(policy), userClientClass, promptOnUnknown}, testAnswer(reply));
  }

 private:
  // Keeps an absent value apart from an empty one: nullopt is recorded as null, an empty string as
  // "".
  static nlohmann::json opt(const std::optional<std::string>& s) {
    return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
  }
  Script script() {
    std::lock_guard lock(mutex_);
    return script_;
  }
  std::function<void()> testAnswer(ReplyBlock<std::int64_t, std::optional<std::string>> reply) {
    auto s = script();
    return [reply, s] { reply(s.decision, s.message); };
  }
  void answer(nlohmann::json call, std::function<void()> reply) {
    Script s;
    {
      // Recording, reading the script and queueing share one lock, so releaseHeld() cannot slip in
      // between the decision to hold and the push. The call is also in calls() before its reply
      // can run.
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
      s = script_;
      // Checked before the delay, so a script with both set holds the reply, and a later release
      // sends it without waiting.
      if (s.hold) {
        held_.push_back(std::move(reply));
        return;
      }
    }
    if (s.delay.count() > 0) {
      // Answer later from another thread, as a daemon that prompts someone would.
      std::thread([reply, d = s.delay] {
        // The thread uses its own copies of the reply and the delay and nothing of this object, so
        // it may outlast the FakeDaemon.
        std::this_thread::sleep_for(d);
        reply();
      }).detach();
      return;
    }
    reply();
  }

  std::mutex mutex_;
  Script script_;
  std::vector<nlohmann::json> calls_;
  std::vector<std::function<void()>> held_;
};

// Serves a FakeDaemon on the daemon's service name in a fresh runtime directory.
class FakeDaemonService {
 public:
  FakeDaemonService() : daemon(std::make_shared<FakeDaemon>()) {
    listener = platform::XPCListener::forService(kDaemonServiceName, kDaemonServiceScope);
    // The delegate captures shared pointers instead of this, so what it uses lives as long as the
    // delegate does.
    listener->setDelegate([d = daemon, a = accepted, clients = clients_](const auto& c) {
      ++*a;
      {
        std::lock_guard lock(clients->mutex);
        // The stored reference is what lets dropClients() end the connection later.
        clients->open.push_back(c);
      }
      // Both interfaces and the exported object are in place before the connection is accepted by
      // returning true.
      c->setExportedInterface(tarnDaemonProtocol().interface());
      c->setExportedObject(tarnDaemonProtocol().exporting(d));
      c->setRemoteObjectInterface(tarnCLICallbackProtocol().interface());
      return true;
    });
    // A failed resume shows up as started staying false, so a test checks it before connecting.
    started = listener->resume().has_value();
  }
  // Ends every accepted connection, as a daemon that goes away does.
  void dropClients() {
    std::vector<std::shared_ptr<platform::XPCConnection>> open;
    {
      std::lock_guard lock(clients_->mutex);
      // Taking the list out first means that no lock is held while connections are invalidated,
      // and the delegate can go on adding new ones.
      open.swap(clients_->open);
    }
    for (auto& c : open) c->invalidate();
  }

  ~FakeDaemonService() {
    // Held replies are run before the listener is invalidated, so none is left waiting in the
    // daemon.
    daemon->releaseHeld();
    listener->invalidate();
  }

  // Members are destroyed in reverse order, so the directory also outlasts the listener member.
  platform::testing::RuntimeDirectory dir;  // first: the listener's socket goes in it
  std::shared_ptr<FakeDaemon> daemon;
  std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<platform::XPCListener> listener;
  bool started = false;

 private:
  struct Clients {
    std::mutex mutex;
    std::vector<std::shared_ptr<platform::XPCConnection>> open;
  };
  std::shared_ptr<Clients> clients_ = std::make_shared<Clients>();
};

}  // namespace tarn::testing
