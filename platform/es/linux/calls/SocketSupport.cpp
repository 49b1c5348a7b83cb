#include "es/linux/calls/SocketSupport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "es/linux/CredentialScope.h"
#include "es/linux/FlowPool.h"
#include "es/linux/calls/FileSupport.h"

namespace tarn::platform::calls {

tl::expected<Socket, int> duplicateSocket(Call& c, int fd) {
  UniqueFd dup = c.descriptor(fd);
  if (!dup) return tl::unexpected(errno == ESRCH ? ESRCH : EBADF);
  Socket s;
  socklen_t len = sizeof(int);
  if (getsockopt(dup.get(), SOL_SOCKET, SO_DOMAIN, &s.family, &len) != 0) {
    return tl::unexpected(errno == ENOTSOCK ? ENOTSOCK : errno);
  }
  len = sizeof(int);
  getsockopt(dup.get(), SOL_SOCKET, SO_TYPE, &s.type, &len);
  len = sizeof(int);
  getsockopt(dup.get(), SOL_SOCKET, SO_PROTOCOL, &s.protocol, &len);
  s.fd = std::move(dup);
  return s;
}

bool namesHost(const Socket& s, const Address& a) {
  return isInternet(s.family) && isInternet(a.storage.ss_family);
}

tl::expected<Address, int> readAddress(Call& c, std::uint64_t addr, std::uint64_t len) {
  Address a;
  if (len > sizeof a.storage) return tl::unexpected(EINVAL);
  a.length = static_cast<socklen_t>(len);
  if (len > 0) {
    if (auto r = c.bytes(addr, &a.storage, len); !r) return tl::unexpected(r.error());
  }
  return a;
}

std::optional<std::string> unixPath(const Address& a) {
  if (a.storage.ss_family != AF_UNIX || a.length <= offsetof(sockaddr_un, sun_path)) {
    return std::nullopt;
  }
  const auto* un = reinterpret_cast<const sockaddr_un*>(&a.storage);
  std::size_t max = a.length - offsetof(sockaddr_un, sun_path);
  if (un->sun_path[0] == '\0') return std::nullopt;
  return std::string(un->sun_path, strnlen(un->sun_path, max));
}

bool isAbstract(const Address& a) {
  const auto* un = reinterpret_cast<const sockaddr_un*>(&a.storage);
  return a.storage.ss_family == AF_UNIX && a.length > offsetof(sockaddr_un, sun_path) &&
         un->sun_path[0] == '\0';
}

std::string abstractPath(const Address& a) {
  const auto* un = reinterpret_cast<const sockaddr_un*>(&a.storage);
  const std::size_t length = a.length - offsetof(sockaddr_un, sun_path) - 1;
  std::string out = "@";
  for (std::size_t i = 0; i < length; ++i) {
    const char ch = un->sun_path[1 + i] == '\0' ? '@' : un->sun_path[1 + i];
    if (ch == '/' && out.back() == '/') continue;
    if (ch != '/' && out.size() == 1) out += '/';
    out += ch;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

tl::expected<void, int> openBase(Call& c, const Socket& s, Address& a) {
  if (s.family != AF_UNIX) return {};
  auto path = unixPath(a);
  if (!path) return {};
  auto base = c.view.base(AT_FDCWD, *path);
  if (!base) return tl::unexpected(base.error());
  a.base = std::move(*base);
  return {};
}

bool setUnixPath(Address& a, const std::string& path) {
  auto* un = reinterpret_cast<sockaddr_un*>(&a.storage);
  if (path.size() >= sizeof un->sun_path) return false;
  std::memset(un, 0, sizeof *un);
  un->sun_family = AF_UNIX;
  std::memcpy(un->sun_path, path.c_str(), path.size() + 1);
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

std::optional<ServiceConnects::Target> serviceTarget(Call& c, const struct stat& socket) {
  DaemonIdentity daemon;
  const ServiceConnects::Target target = c.services.classify(socket);
  if (!daemon.resume()) return std::nullopt;
  return target;
}

NetworkFlowInfo flowOf(const Socket& s, const Address& a) {
  NetworkFlowInfo f;
  f.family = a.storage.ss_family;
  f.socketType = s.type;
  f.protocol = s.protocol;
  char text[INET6_ADDRSTRLEN] = {};
  if (f.family == AF_INET && a.length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.storage);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    f.port = ntohs(in->sin_port);
  } else if (f.family == AF_INET6 && a.length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // An IPv4 host reached through an IPv6 socket is that IPv4 host to the rules.
      f.family = AF_INET;
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    f.port = ntohs(in6->sin6_port);
  }
  f.address = text;
  return f;
}

Answer judgeDestination(Call& c, const Socket& s, Address& a) {
  if (s.family == AF_UNIX && a.storage.ss_family == AF_UNIX) {
    if (isAbstract(a)) {
      // A host service (a display server, a bus) listens under such a name: judged as a socket
      // file is, and reached with the judged copy of the address.
      SyscallEvent e = c.event(Kind::UipcConnect);
      e.file.path = abstractPath(a);
      return c.decide(e) ? Answer::proceed() : Answer::deny();
    }
    auto path = unixPath(a);
    if (!path) return Answer::proceed();
    // As the process, its identity taken for the lookup alone where the kernel cannot look up
    // for it: a name not there (the C library looks for a name service cache at each lookup of
    // a user) costs no change of the thread's identity.
    auto file = lookupForCall(c, a.base.get(), *path, true, nullptr, nullptr);
    if (!file) return Answer::fail(file.error());
    SyscallEvent e = c.event(Kind::UipcConnect);
    e.file.path = fdPath(file->get());
    e.file.exists = fstat(file->get(), &e.file.status) == 0;
    if (e.file.exists) {
      const auto target = serviceTarget(c, e.file.status);
      if (!target) return Answer::deny();
      // Another service would take the process for the daemon: refused whatever the judge
      // says, which still hears of it (for the notice and the audit record).
      if (*target == ServiceConnects::Target::otherService) {
        c.decide(e);
        return Answer::fail(EACCES);
      }
      a.service = *target;
    }
    // The daemon's own socket is open to every session process whatever its policy says: the
    // daemon answers such a caller its own session's test questions and its status only.
    if (a.service != ServiceConnects::Target::daemonService && !c.decide(e)) {
      return Answer::deny();
    }
    if (!setUnixPath(a, "/proc/self/fd/" + std::to_string(file->get()))) {
      return Answer::fail(ENAMETOOLONG);
    }
    a.pinned = std::move(*file);
    return Answer::proceed();
  }
  if (namesHost(s, a)) {
    SyscallEvent e = c.event(Kind::NetworkFlow);
    e.flow = flowOf(s, a);
    e.flow.keptVerdictOnly = !c.mayWait;
    if (!c.decide(e)) return e.flow.keptVerdictOnly ? Answer::handOff() : Answer::deny();
  }
  return Answer::proceed();
}

bool isLoopback(const Address& a) {
  if (a.storage.ss_family == AF_INET && a.length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.storage);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a.storage.ss_family == AF_INET6 && a.length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
           (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127);
  }
  return false;
}

bool waitsOnNetwork(const Socket& s, const Address& a, int flags) {
  if (s.type != SOCK_STREAM || (flags & MSG_DONTWAIT) || isLoopback(a)) return false;
  const int status = fcntl(s.fd.get(), F_GETFL);
  return status < 0 || !(status & O_NONBLOCK);
}

bool handOff(const Call& c, const Socket& s, const Address& a, int flags) {
  return !c.mayWait && namesHost(s, a) && waitsOnNetwork(s, a, flags);
}

bool expressibleSocket(int family, int type, int protocol) {
  const int kind = type & 0xf;  // without SOCK_NONBLOCK and SOCK_CLOEXEC
  switch (family) {
    case AF_UNIX:
      return true;
    case AF_INET:
    case AF_INET6:
      if (kind != SOCK_STREAM && kind != SOCK_DGRAM) return false;
      switch (protocol) {
        case 0:
        case IPPROTO_TCP:
        case IPPROTO_UDP:
        case IPPROTO_UDPLITE:
        case IPPROTO_ICMP:
        case IPPROTO_ICMPV6:
        case IPPROTO_MPTCP:
          return true;
      }
      return false;
    case AF_NETLINK:
      return protocol == NETLINK_ROUTE;
  }
  return false;
}

Answer refuseSocket(Call& c, int family, int type, int protocol) {
  SyscallEvent e = c.event(Kind::NetworkFlow);
  e.flow.family = family;
  e.flow.socketType = type & 0xf;
  e.flow.protocol = protocol;
  e.flow.expressible = false;
  c.decide(e, false);
  return Answer::deny();
}

namespace {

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

}  // namespace

tl::expected<void, int> waitReady(const WaitingCall& call, int fd, short events,
                                  std::optional<WaitClock::time_point> until) {
  constexpr auto kLook = std::chrono::milliseconds(100);
  while (true) {
    auto wait = kLook;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - WaitClock::now());
      if (left <= left.zero()) return tl::unexpected(EAGAIN);
      wait = std::min(wait, left);
    }
    pollfd p{fd, events, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) > 0) return {};
    if (!call.stillWaits()) return tl::unexpected(ENOENT);
    if (FlowPool::stopping()) return tl::unexpected(EPERM);  // the daemon ends: fail closed
    if (signalWaits(call.pid, call.tid)) return tl::unexpected(kRestartCall);
  }
}

std::optional<WaitClock::time_point> socketDeadline(int fd, int option) {
  timeval t{};
  socklen_t len = sizeof t;
  if (getsockopt(fd, SOL_SOCKET, option, &t, &len) != 0 || (t.tv_sec == 0 && t.tv_usec == 0)) {
    return std::nullopt;
  }
  return WaitClock::now() + std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
}

}  // namespace tarn::platform::calls
