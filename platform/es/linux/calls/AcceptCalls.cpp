// accept and accept4: a connection accepted by the daemon on its duplicate of the process's
// socket, and an IP one judged as an inbound flow.

#include <errno.h>
#include <fcntl.h>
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

// The kernel's "restart the call" error: answered while a signal waits for the thread, the
// kernel runs the handler and then restarts the call or fails it with EINTR, as the handler's
// SA_RESTART says.
constexpr int kRestartCall = 512;  // ERESTARTSYS

// Whether a signal waits for the thread `tid` of `pid`: one sent to the thread itself, or one
// sent to the process when the thread is its main one (the kernel offers it there first) and
// does not block it. One that another thread takes is not this call's business, as for a call
// the kernel waits in itself.
bool signalWaits(pid_t pid, pid_t tid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  std::uint64_t own = 0, shared = 0, blocked = 0;
  for (std::string line; std::getline(status, line);) {
    const auto value = [&] { return std::strtoull(line.c_str() + 7, nullptr, 16); };
    if (line.starts_with("SigPnd:")) own = value();
    if (line.starts_with("ShdPnd:")) shared = value();
    if (line.starts_with("SigBlk:")) blocked = value();
  }
  return ((own | (pid == tid ? shared : 0)) & ~blocked) != 0;
}

using Clock = std::chrono::steady_clock;

// Waits until a listening socket has a connection for the call, as the kernel's accept waits.
// kRestartCall when a signal waits for the thread, ENOENT when the call no longer waits, EAGAIN
// when the socket's receive time-out passed, EPERM when the daemon stops answering.
tl::expected<void, int> waitForConnection(const Call& c, int fd,
                                          std::optional<Clock::time_point> until) {
  constexpr auto kLook = std::chrono::milliseconds(100);
  while (true) {
    auto wait = kLook;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
      if (left <= left.zero()) return tl::unexpected(EAGAIN);
      wait = std::min(wait, left);
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) > 0) return {};
    if (!c.valid()) return tl::unexpected(ENOENT);
    if (FlowPool::stopping()) return tl::unexpected(EPERM);  // the daemon ends: fail closed
    if (signalWaits(c.process.pid, static_cast<pid_t>(c.notif.pid))) {
      return tl::unexpected(kRestartCall);
    }
  }
}

// The time-out a process set for a blocking accept on the socket, if any.
std::optional<Clock::time_point> receiveDeadline(int fd) {
  timeval t{};
  socklen_t len = sizeof t;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, &len) != 0 || (t.tv_sec == 0 && t.tv_usec == 0)) {
    return std::nullopt;
  }
  return Clock::now() + std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
}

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
  const auto until = waits ? receiveDeadline(s->fd.get()) : std::nullopt;
  while (true) {
    if (waits) {
      if (auto ready = waitForConnection(c, s->fd.get(), until); !ready) {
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
