#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "es/linux/ReadFloor.h"
#include "es/linux/ServiceConnects.h"
#include "es/linux/SyscallEvent.h"
#include "es/linux/UniqueFd.h"
#include "ne/NameServers.h"

namespace tarn::platform {

// Why the source cannot start, numbered as the client-creation results the daemon reports.
enum class SourceStartError : int {
  Internal = 2,       // the kernel lacks seccomp user notification or the connector failed
  NotPermitted = 4,   // the proc connector refused us (no CAP_NET_ADMIN, not the initial
                      // namespaces)
  NotPrivileged = 5,  // not root
};

// How long a process waits for a decision before its call is denied.
inline constexpr std::chrono::milliseconds kDecisionBudget{30'000};

struct LinuxEventSourceCallbacks {
  EventJudge judge;                                      // every authorisation event
  NoticeSink notice;                                     // fork, exec, exit of session processes
  std::function<void(std::uint64_t session)> treeEmpty;  // a session's last process is gone
  std::chrono::milliseconds decisionBudget = kDecisionBudget;
  // The daemon's own service socket, the one socket of the installation's services that session
  // processes may connect to (see ServiceConnects); empty: none.
  std::string daemonServiceSocket;
  // Where the machine's name servers are configured: no session process may answer as one of
  // them (see NameServerPorts).
  ne::NameServers::Sources nameServers;
};

// The daemon's event source on Linux: answers the seccomp notifications of every session
// listener it is given, follows the sessions' process trees through the proc connector, checks
// every exec after the fact, and reports fork, exec and exit.
class LinuxEventSource {
 public:
  static tl::expected<std::unique_ptr<LinuxEventSource>, SourceStartError> create(
      LinuxEventSourceCallbacks callbacks);
  ~LinuxEventSource();
  LinuxEventSource(const LinuxEventSource&) = delete;
  LinuxEventSource& operator=(const LinuxEventSource&) = delete;

  // Takes a session's listener (it must be a seccomp listener). owner: the uid whose processes
  // it may carry (0: any). root: the session's first supervised process, followed at once (0:
  // none yet). launcher: the unsupervised process that started root (0: none); when given, root
  // must be its child running as owner, and the launcher is followed as part of the session
  // from now on, beginning with a fork notice for root. Returns the session's number.
  // readFloor: the read floor its first process was given before it execs (see ReadFloor.h).
  tl::expected<std::uint64_t, std::string> addSessionListener(
      UniqueFd listener, uid_t owner, pid_t root, pid_t launcher = 0,
      std::shared_ptr<const ReadFloor> readFloor = nullptr);
  // Stops answering a session and closes its listener: its processes' calls then fail.
  void removeSessionListener(std::uint64_t session);

  // The processes followed for a session, in no particular order.
  std::vector<pid_t> sessionProcesses(std::uint64_t session) const;

  // The session process for which the source connected the socket with this inode to the
  // daemon's service, once.
  std::optional<ConnectOrigin> takeConnectOrigin(ino_t socket);

  struct Impl;

 private:
  explicit LinuxEventSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::platform
