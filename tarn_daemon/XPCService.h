#pragma once

// The daemon's side of the transport: the listener on the daemon's service, the check of every
// new peer, and for each accepted connection its own service object, which serves the daemon
// protocol (and, on Linux, the hand-over of a session's seccomp listener) with that connection
// as the caller.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "ClientConnection.h"
#include "PolicyLoadTurns.h"
#include "SessionListenerHandOff.h"
#include "TarnDaemonService.h"
#include "TarnShared/Identity.h"
#include "es/SystemEventSource.h"
#include "log/Log.h"
#include "xpc/XPCConnection.h"
#include "xpc/XPCListener.h"

namespace tarn::daemon {

// Admits the transport's calls into the daemon's objects until it is closed; closing waits for
// the calls inside to leave, so the objects can go after it.
class CallGate {
 public:
  class Pass {
   public:
    explicit Pass(CallGate& gate) : gate_(&gate) {}
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_ != nullptr) gate_->leave();
    }

   private:
    CallGate* gate_;
  };

  // Nothing once the gate is closed.
  std::optional<Pass> enter();
  void close();
  // Waits until every pass has been given back.
  void drain();

 private:
  void leave();

  std::mutex mutex_;  // guards the two fields below
  std::condition_variable drained_;
  std::size_t inside_ = 0;
  bool closed_ = false;
};

// On Linux the event source makes a session process's connects itself, so the kernel records
// the daemon's own process as the peer of a connection a session process made (its uid and gid
// are the process's). Such a connection is attributed to its caller through the source; one the
// source cannot attribute comes from a process of a session the daemon cannot name.
struct EmulatedConnects {
  pid_t pid = 0;  // the process the kernel records for them: the daemon's own (0: none)
  platform::es::ConnectOrigins* origins = nullptr;  // null: none is attributed
};

// A peer's connection as the service sees it: the peer the kernel recorded at connect (or the
// session process behind it) and the callback interface of the command-line program.
class XPCClientConnection final : public ClientConnection {
 public:
  XPCClientConnection(std::shared_ptr<platform::XPCConnection> connection,
                      std::shared_ptr<CallGate> gate, bool unattributed)
      : connection_(std::move(connection)),
        peer_(connection_->peerIdentity()),
        gate_(std::move(gate)),
        unattributed_(unattributed) {}

  pid_t processIdentifier() const override { return peer_.pid; }
  bool inUnknownSession() const override { return unattributed_; }
  uid_t effectiveUserIdentifier() const override { return peer_.uid; }
  gid_t effectiveGroupIdentifier() const override { return peer_.gid; }
  bool peerRunning() const override { return platform::peerAlive(peer_); }
  int peerPidfd() const override { return peer_.pidfd ? peer_.pidfd->get() : -1; }
  void invalidate() override { connection_->invalidate(); }
  bool sendDenialNotification(const std::string& sessionId, const std::string& denialJSON) override;
  bool sendRuleRefusal(const std::string& sessionId, const std::string& denialJSON) override;
  bool sendWriteBackFailure(const std::string& sessionId, const std::string& message) override;
  void promptForTestDecision(
      const std::string& detailsJSON,
      std::function<void(std::optional<std::int64_t> answer)> answer) override;

 private:
  const std::shared_ptr<platform::XPCConnection> connection_;
  const platform::PeerIdentity peer_;
  const std::shared_ptr<CallGate> gate_;
  const bool unattributed_;
};

// The listener's delegate and the service objects it hands out.
class XPCService {
 public:
  // `handOff` may be null where no event source takes session listeners.
  XPCService(TarnDaemonService& service, SessionListenerHandOff* handOff, PeerCheck check,
             platform::Logger log, EmulatedConnects emulated = {});
  ~XPCService();
  XPCService(const XPCService&) = delete;
  XPCService& operator=(const XPCService&) = delete;

  // Starts accepting on "xyz.quorlin.tarn-daemon".
  tl::expected<void, std::string> resume();
  // Stops accepting, ends every accepted connection and waits for the calls being served.
  void stop();

  // What an accepted connection exports: the daemon protocol and the listener hand-over.
  static std::shared_ptr<const platform::XPCInterface> exportedInterface();

 private:
  bool acceptConnection(const std::shared_ptr<platform::XPCConnection>& connection);
  // The session process behind an emulated connect, where the source can name it.
  platform::PeerIdentity attribute(int socketFd, platform::PeerIdentity recorded) const;

  TarnDaemonService& service_;
  SessionListenerHandOff* handOff_;
  const PeerCheck check_;
  const platform::Logger log_;
  const EmulatedConnects emulated_;
  const std::shared_ptr<CallGate> gate_ = std::make_shared<CallGate>();
  const std::shared_ptr<PolicyLoadTurns> loads_ = std::make_shared<PolicyLoadTurns>();
  std::shared_ptr<platform::XPCListener> listener_;

  std::mutex mutex_;  // guards accepted_
  std::vector<std::weak_ptr<platform::XPCConnection>> accepted_;
};

}  // namespace tarn::daemon
