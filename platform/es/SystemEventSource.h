#pragma once

// The machine's own event source. On Linux the processes of a session reach it through the
// session's seccomp listener, which the program that starts the session takes from its child
// before the child execs, and hands to the daemon; the daemon passes it on here.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "es/EndpointSecurity.h"
#include "es/linux/ServiceConnects.h"
#include "es/linux/SyscallEvent.h"
#include "es/linux/UniqueFd.h"

namespace tarn::platform::es {

// Who hands a session's listener over: the program that registered the session (`launcher`,
// running as `ownerUid`) and its child that carries the listener and is about to exec the
// session's command (`root`).
struct SessionListenerOrigin {
  SessionListenerOrigin() = default;
  SessionListenerOrigin(uid_t owner, pid_t launcherPid, pid_t rootPid)
      : ownerUid(owner), launcher(launcherPid), root(rootPid) {}

  uid_t ownerUid = 0;
  pid_t launcher = 0;
  pid_t root = 0;
  // The roots of the read floor that root takes on before it execs (none: no floor), and
  // whether the session's policy still allows every read beneath them.
  std::vector<std::string> readFloor;
  std::function<bool()> readFloorHolds;
};

class SessionListenerSink {
 public:
  virtual ~SessionListenerSink() = default;
  // Starts answering the listener's processes. The launcher becomes the session's first
  // process (its fork of the root is reported, and later its exit), so the daemon sees the
  // session start as it would on the original platform. Returns the listener's number, which
  // every message of its process tree carries (es_message_t::listener). Fails with a one-line
  // reason: not a seccomp listener, a root that is not the launcher's child or runs as another
  // user, no client.
  virtual tl::expected<std::uint64_t, std::string> addSessionListener(
      UniqueFd listener, const SessionListenerOrigin& origin) = 0;
  // Run, on the source's own thread, once no process uses a listener any more; the listener is
  // closed by then.
  virtual void setTreeEmptyHandler(std::function<void(std::uint64_t listener)> handler) = 0;
};

// The source makes a session process's connects itself, so the kernel names the daemon as the
// peer of a connection that a session process made to the daemon's service. The service asks
// here who really connected.
class ConnectOrigins {
 public:
  virtual ~ConnectOrigins() = default;
  // The session process for which the source connected the socket with this inode (the peer
  // socket of an accepted connection) to the daemon's service, once; nothing for a connect the
  // source did not make.
  virtual std::optional<ConnectOrigin> takeConnectOrigin(ino_t socket) = 0;
};

class SystemEventSource : public EventSource, public SessionListenerSink, public ConnectOrigins {};

// Seccomp user notification and the proc connector on Linux. `flowJudge` decides the network
// calls of session processes (the network filter's verdicts); without one they are refused.
// `daemonSocket`: the daemon's own service socket, the one socket of the installation's services
// that session processes may reach (their connects to every other are refused with EACCES);
// empty: none.
std::unique_ptr<SystemEventSource> makeSystemEventSource(EventJudge flowJudge = {},
                                                         std::string daemonSocket = {});

}  // namespace tarn::platform::es
