// accept and accept4: a connection accepted by the daemon on its duplicate of the process's
// socket, and an IP one judged as an inbound flow.

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "es/linux/FlowPool.h"
#include "es/linux/calls/Handlers.h"
#include "es/linux/calls/SocketSupport.h"

namespace tarn::platform::calls {
namespace {

// Blocking accepts on one socket by several threads take their connections one at a time: a
// connection seen waiting is the one accepted, so no worker waits inside the kernel.
std::mutex& acceptLock() {
  static std::mutex lock;
  return lock;
}

bool readableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// How many connections a listening TCP socket holds for accept now (at least one, the one the
// call may find): a call that does not wait judges no more than these, or a stream of refused
// connections would keep it, and its worker, from ever answering.
int waitingConnections(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_state != TCP_LISTEN) {
    return 1;
  }
  return std::max(1, static_cast<int>(info.tcpi_unacked));  // the accept queue's length
}

// accept and accept4: the daemon accepts on its duplicate, judges an IP connection as an inbound
// flow from its peer's host and port, and gives the process an allowed one; a refused one is
// reset and the call goes on to the next connection, as if the refused one had never come.
Answer acceptCall(Call& c) {
  const int flags = c.notif.data.nr == SYS_accept4 ? c.intArg(3) : 0;
  auto s = duplicateSocket(c, c.intArg(0));
  if (!s) return Answer::fail(s.error());
  // Other families have no host and port a rule names: their connections are taken unjudged,
  // but on the duplicate too, since the number may name an IP socket by the time the kernel
  // looks.
  const bool judged = isInternet(s->family);
  if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK)) return Answer::fail(EINVAL);
  const std::uint64_t addressAt = c.arg(1);
  const std::uint64_t lengthAt = c.arg(2);
  int room = 0;
  if (addressAt != 0) {
    if (auto r = c.bytes(lengthAt, &room, sizeof room); !r) return Answer::fail(EFAULT);
    if (room < 0) return Answer::fail(EINVAL);
  }
  const int mode = fcntl(s->fd.get(), F_GETFL);
  // A socket that does not listen never becomes readable for an accept: the kernel's own error
  // at once (EINVAL, or EOPNOTSUPP for a type that cannot accept).
  int listening = 0;
  socklen_t listeningLength = sizeof listening;
  getsockopt(s->fd.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &listeningLength);
  const bool waits = mode >= 0 && !(mode & O_NONBLOCK) && listening != 0;
  const auto until = waits ? socketDeadline(s->fd.get(), SO_RCVTIMEO) : std::nullopt;
  const WaitingCall waiting{c.listener, c.notif.id, c.process.pid, static_cast<pid_t>(c.notif.pid)};
  int refusalsLeft = waits ? 0 : waitingConnections(s->fd.get());
  while (true) {
    if (waits) {
      if (auto ready = waitReady(waiting, s->fd.get(), POLLIN, until); !ready) {
        return ready.error() == ENOENT ? Answer::drop() : Answer::fail(ready.error());
      }
    }
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    int accepted = -1;
    int error = 0;
    {
      std::lock_guard lock(acceptLock());
      if (waits && !readableNow(s->fd.get())) continue;
      accepted = accept4(s->fd.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      error = errno;
    }
    UniqueFd connection(accepted);
    if (!connection) {
      // A connection reset while it waited is gone; a blocking accept waits for the next.
      if (waits && (error == EAGAIN || error == ECONNABORTED)) continue;
      return Answer::fail(error);
    }
    Address remote;
    remote.storage = peer;
    remote.length = peerLength;
    SyscallEvent e = c.event(Kind::NetworkFlow);
    e.flow = flowOf(*s, remote);
    e.flow.inbound = true;
    if (judged && !c.decide(e)) {
      const linger reset{1, 0};  // the peer learns at once
      setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      connection.reset();
      if (!c.valid()) return Answer::drop();
      // Those that were waiting are judged; one that came since is the next call's.
      if (!waits && --refusalsLeft <= 0) return Answer::fail(EAGAIN);
      continue;
    }
    if (!(flags & SOCK_NONBLOCK)) {
      fcntl(connection.get(), F_SETFL, fcntl(connection.get(), F_GETFL) & ~O_NONBLOCK);
    }
    if (addressAt != 0) {
      // As the kernel: the address cut to the room given, the length its whole size.
      const int whole = static_cast<int>(peerLength);
      if (!c.memory.write(addressAt, &peer, std::min(room, whole)) ||
          !c.memory.write(lengthAt, &whole, sizeof whole)) {
        return Answer::fail(EFAULT);
      }
    }
    return Answer::install(std::move(connection), flags & SOCK_CLOEXEC);
  }
}

}  // namespace

Answer answerAccept(Call& c) { return acceptCall(c); }

}  // namespace tarn::platform::calls
