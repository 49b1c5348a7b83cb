#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "es/linux/UniqueFd.h"

namespace tarn::platform {

// The process behind a connect that the source made for it.
struct ConnectOrigin {
  pid_t pid = 0;
  UniqueFd pidfd;  // pins the process; empty when it was gone already
};

// Connects of session processes to this installation's own services. The source makes a
// process's connect itself (on a copy of the process's socket, so that what it judged is what
// it connects to), and the kernel records the connecting task for the peer's credentials: the
// daemon. A service could not tell the process from the daemon, so every service socket but the
// daemon's own is refused; connects to the daemon's are recorded with their caller, and the
// daemon's service looks the caller up by the connecting socket.
class ServiceConnects {
 public:
  enum class Target : std::uint8_t { other, daemonService, otherService };

  // `daemonSocket`: the path of the daemon's own service socket (empty: none, every service
  // socket is refused).
  explicit ServiceConnects(std::string daemonSocket) : daemonSocket_(std::move(daemonSocket)) {}

  // What a unix socket file is among the installation's sockets. Reads directories closed to
  // the session's processes: call it with the daemon's own identity.
  Target classify(const struct stat& socket) const;

  // Before the connect of the socket with this inode on behalf of process `pid`.
  void record(ino_t socket, pid_t pid);
  // After a connect that failed.
  void forget(ino_t socket);
  // The caller behind the connecting socket with this inode, once.
  std::optional<ConnectOrigin> take(ino_t socket);

  // Records kept at most: a connect whose connection the service never looked up is forgotten
  // after this many more.
  static constexpr std::size_t kMaxRecords = 1024;

 private:
  struct Record {
    ConnectOrigin origin;
    std::uint64_t serial = 0;
  };

  const std::string daemonSocket_;
  std::mutex mutex_;  // guards the fields below
  std::unordered_map<ino_t, Record> records_;
  std::deque<std::pair<ino_t, std::uint64_t>> order_;  // oldest first
  std::uint64_t nextSerial_ = 1;
};

}  // namespace tarn::platform
