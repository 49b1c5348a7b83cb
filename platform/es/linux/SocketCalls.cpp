// Socket calls: the address is read once, judged, and the daemon connects, binds or sends on a
// duplicate of the process's own socket (the same open file) with that copy.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "es/linux/CallContext.h"
#include "es/linux/CredentialScope.h"

namespace tarn::platform {
namespace {

using Kind = SyscallEventKind;

constexpr std::size_t kMaxIov = 1024;
constexpr std::size_t kMaxData = 4 << 20;
constexpr std::size_t kMaxControl = 64 << 10;
constexpr std::size_t kMaxMessages = 1024;

struct Socket {
  UniqueFd fd;
  int family = 0;
  int type = 0;
  int protocol = 0;
};

tl::expected<Socket, int> duplicateSocket(Call& c, int fd) {
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, c.process.pid, 0)));
  if (!pidfd) return tl::unexpected(ESRCH);
  UniqueFd dup(static_cast<int>(syscall(SYS_pidfd_getfd, pidfd.get(), fd, 0)));
  if (!dup) return tl::unexpected(EBADF);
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

// An address as the daemon will use it: unix paths become a path through an fd of ours.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  UniqueFd pinned;  // the socket file or its directory, for unix paths
  UniqueFd base;    // where a unix path starts, opened with the daemon's rights
  ServiceConnects::Target service = ServiceConnects::Target::other;  // what a unix path leads to
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

tl::expected<Address, int> readAddress(Call& c, std::uint64_t addr, std::uint64_t len) {
  Address a;
  if (len > sizeof a.storage) return tl::unexpected(EINVAL);
  a.length = static_cast<socklen_t>(len);
  if (len > 0) {
    if (auto r = c.bytes(addr, &a.storage, len); !r) return tl::unexpected(r.error());
  }
  return a;
}

// The path of a unix address, absent for unnamed and abstract ones.
std::optional<std::string> unixPath(const Address& a) {
  if (a.storage.ss_family != AF_UNIX || a.length <= offsetof(sockaddr_un, sun_path)) {
    return std::nullopt;
  }
  const auto* un = reinterpret_cast<const sockaddr_un*>(&a.storage);
  std::size_t max = a.length - offsetof(sockaddr_un, sun_path);
  if (un->sun_path[0] == '\0') return std::nullopt;
  return std::string(un->sun_path, strnlen(un->sun_path, max));
}

// Opens the start of a unix path before the caller takes the process's identity.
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

// What a unix socket file is among the installation's own sockets, looked at with the daemon's
// rights (a user's service directory is closed to others). Absent when the thread could not
// take the process's identity again.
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
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    f.port = ntohs(in6->sin6_port);
  }
  f.address = text;
  return f;
}

// Judges where an address leads (a unix socket file as a connect, an IP endpoint as a flow)
// and, for a unix path, points the address at the judged file. Must run inside the process's
// credentials. Unnamed and abstract unix addresses name no file and pass.
Answer judgeDestination(Call& c, const Socket& s, Address& a) {
  if (s.family == AF_UNIX && a.storage.ss_family == AF_UNIX) {
    auto path = unixPath(a);
    if (!path) return Answer::proceed();
    auto file = c.view.lookup(a.base.get(), *path, true);
    if (!file) return Answer::fail(file.error() == ENOENT ? ENOENT : file.error());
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
    if (!c.decide(e)) return Answer::deny();
    if (!setUnixPath(a, "/proc/self/fd/" + std::to_string(file->get()))) {
      return Answer::fail(ENAMETOOLONG);
    }
    a.pinned = std::move(*file);
    return Answer::proceed();
  }
  if ((s.family == AF_INET || s.family == AF_INET6) &&
      (a.storage.ss_family == AF_INET || a.storage.ss_family == AF_INET6)) {
    SyscallEvent e = c.event(Kind::NetworkFlow);
    e.flow = flowOf(s, a);
    if (!c.decide(e)) return Answer::deny();
  }
  return Answer::proceed();
}

Answer connectCall(Call& c) {
  auto s = duplicateSocket(c, c.intArg(0));
  if (!s) return Answer::fail(s.error());
  if (s->family != AF_UNIX && s->family != AF_INET && s->family != AF_INET6) {
    return Answer::proceed();  // no file or remote host behind other families' addresses
  }
  auto a = readAddress(c, c.arg(1), c.arg(2));
  if (!a) return Answer::fail(a.error());
  if (auto b = openBase(c, *s, *a); !b) return Answer::fail(b.error());
  CredentialScope scope(c.process);
  if (scope.error()) return Answer::fail(scope.error());
  Answer judged = judgeDestination(c, *s, *a);
  if (judged.type != Answer::Type::Continue) return judged;
  // The daemon's service asks who connected, by this socket, before it reads a call.
  struct stat own {};
  const bool attributed =
      a->service == ServiceConnects::Target::daemonService && fstat(s->fd.get(), &own) == 0;
  if (attributed) c.services.record(own.st_ino, c.process.pid);
  Answer outcome = Answer::fromCall(connect(s->fd.get(), a->get(), a->length));
  if (outcome.type == Answer::Type::Errno && attributed) c.services.forget(own.st_ino);
  return outcome;
}

Answer bindCall(Call& c) {
  auto s = duplicateSocket(c, c.intArg(0));
  if (!s) return Answer::fail(s.error());
  // Only a unix socket's address can make a file; the family is the socket's, not the
  // address's, so a changed address cannot turn a bind into one.
  if (s->family != AF_UNIX) return Answer::proceed();
  auto a = readAddress(c, c.arg(1), c.arg(2));
  if (!a) return Answer::fail(a.error());
  if (auto b = openBase(c, *s, *a); !b) return Answer::fail(b.error());
  CredentialScope scope(c.process);
  if (scope.error()) return Answer::fail(scope.error());
  if (auto path = unixPath(*a)) {
    auto pn = c.view.lookupParent(a->base.get(), *path);
    if (!pn)
      return Answer::fail(pn.error() == EBUSY || pn.error() == EINVAL ? EADDRINUSE : pn.error());
    SyscallEvent e = c.event(Kind::UipcBind);
    e.file.path = pn->path();
    e.file.exists =
        fstatat(pn->parent.get(), pn->name.c_str(), &e.file.status, AT_SYMLINK_NOFOLLOW) == 0;
    if (!c.decide(e)) return Answer::deny();
    if (!setUnixPath(*a, "/proc/self/fd/" + std::to_string(pn->parent.get()) + "/" + pn->name)) {
      return Answer::fail(ENAMETOOLONG);
    }
    a->pinned = std::move(pn->parent);
  }
  return Answer::fromCall(bind(s->fd.get(), a->get(), a->length));
}

// A stream socket ignores a send's address (unless it opens a connection with fast open), so
// the process's call may go on as it is; a datagram's address picks the destination.
bool addressIgnored(const Socket& s, int flags) {
  return (s.type == SOCK_STREAM || s.type == SOCK_SEQPACKET) && !(flags & MSG_FASTOPEN);
}

struct CopiedMessage {
  Address name;
  bool hasName = false;
  std::vector<std::vector<char>> buffers;
  std::vector<iovec> iov;
  std::vector<char> control;
  std::vector<UniqueFd> passedFds;
  msghdr header{};
};

// Copies one msghdr with its data and control messages; fds passed with SCM_RIGHTS are
// taken from the process.
tl::expected<std::unique_ptr<CopiedMessage>, int> readMessage(Call& c, std::uint64_t addr) {
  msghdr remote{};
  if (auto r = c.bytes(addr, &remote, sizeof remote); !r) return tl::unexpected(r.error());
  auto m = std::make_unique<CopiedMessage>();
  if (remote.msg_name != nullptr && remote.msg_namelen > 0) {
    auto a = readAddress(c, reinterpret_cast<std::uint64_t>(remote.msg_name), remote.msg_namelen);
    if (!a) return tl::unexpected(a.error());
    m->name = std::move(*a);
    m->hasName = true;
  }
  if (remote.msg_iovlen > kMaxIov) return tl::unexpected(EMSGSIZE);
  std::vector<iovec> iov(remote.msg_iovlen);
  if (!iov.empty()) {
    if (auto r = c.bytes(reinterpret_cast<std::uint64_t>(remote.msg_iov), iov.data(),
                         iov.size() * sizeof(iovec));
        !r) {
      return tl::unexpected(r.error());
    }
  }
  std::size_t total = 0;
  for (const iovec& v : iov) {
    total += v.iov_len;
    if (total > kMaxData) return tl::unexpected(EMSGSIZE);
    std::vector<char> data(v.iov_len);
    if (v.iov_len > 0) {
      if (auto r =
              c.memory.read(reinterpret_cast<std::uint64_t>(v.iov_base), data.data(), v.iov_len);
          !r) {
        return tl::unexpected(EFAULT);
      }
    }
    m->buffers.push_back(std::move(data));
  }
  for (auto& b : m->buffers) m->iov.push_back({b.data(), b.size()});
  if (remote.msg_control != nullptr && remote.msg_controllen > 0) {
    if (remote.msg_controllen > kMaxControl) return tl::unexpected(ENOBUFS);
    m->control.resize(remote.msg_controllen);
    if (auto r = c.memory.read(reinterpret_cast<std::uint64_t>(remote.msg_control),
                               m->control.data(), m->control.size());
        !r) {
      return tl::unexpected(EFAULT);
    }
  }
  if (!c.valid()) return tl::unexpected(ENOENT);
  m->header.msg_iov = m->iov.data();
  m->header.msg_iovlen = m->iov.size();
  if (!m->control.empty()) {
    m->header.msg_control = m->control.data();
    m->header.msg_controllen = m->control.size();
    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, c.process.pid, 0)));
    for (cmsghdr* cm = CMSG_FIRSTHDR(&m->header); cm != nullptr; cm = CMSG_NXTHDR(&m->header, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
      std::size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      auto* fds = reinterpret_cast<int*>(CMSG_DATA(cm));
      for (std::size_t k = 0; k < count; ++k) {
        int theirs;
        std::memcpy(&theirs, fds + k, sizeof theirs);
        UniqueFd ours(static_cast<int>(syscall(SYS_pidfd_getfd, pidfd.get(), theirs, 0)));
        if (!ours) return tl::unexpected(EBADF);
        int number = ours.get();
        std::memcpy(fds + k, &number, sizeof number);
        m->passedFds.push_back(std::move(ours));
      }
    }
  }
  return m;
}

Answer sendMessage(Call& c, Socket& s, CopiedMessage& m, int flags) {
  if (m.hasName) {
    Answer judged = judgeDestination(c, s, m.name);
    if (judged.type != Answer::Type::Continue) return judged;
    m.header.msg_name = m.name.get();
    m.header.msg_namelen = m.name.length;
  }
  return Answer::fromCall(sendmsg(s.fd.get(), &m.header, flags | MSG_NOSIGNAL));
}

Answer sendtoCall(Call& c) {
  int flags = c.intArg(3);
  auto s = duplicateSocket(c, c.intArg(0));
  if (!s) return Answer::fail(s.error());
  if (addressIgnored(*s, flags)) return Answer::proceed();
  auto a = readAddress(c, c.arg(4), c.arg(5));
  if (!a) return Answer::fail(a.error());
  std::size_t len = c.arg(2);
  if (len > kMaxData) return Answer::fail(EMSGSIZE);
  CopiedMessage m;
  m.buffers.emplace_back(len);
  if (len > 0) {
    if (auto r = c.bytes(c.arg(1), m.buffers[0].data(), len); !r) return Answer::fail(r.error());
  }
  m.iov.push_back({m.buffers[0].data(), len});
  m.header.msg_iov = m.iov.data();
  m.header.msg_iovlen = 1;
  m.name = std::move(*a);
  m.hasName = true;
  if (auto b = openBase(c, *s, m.name); !b) return Answer::fail(b.error());
  CredentialScope scope(c.process);
  if (scope.error()) return Answer::fail(scope.error());
  return sendMessage(c, *s, m, flags);
}

Answer sendmsgCall(Call& c) {
  int flags = c.intArg(2);
  auto s = duplicateSocket(c, c.intArg(0));
  if (!s) return Answer::fail(s.error());
  if (addressIgnored(*s, flags)) return Answer::proceed();
  auto m = readMessage(c, c.arg(1));
  if (!m) return Answer::fail(m.error());
  if ((*m)->hasName) {
    if (auto b = openBase(c, *s, (*m)->name); !b) return Answer::fail(b.error());
  }
  CredentialScope scope(c.process);
  if (scope.error()) return Answer::fail(scope.error());
  return sendMessage(c, *s, **m, flags);
}

Answer sendmmsgCall(Call& c) {
  int flags = c.intArg(3);
  auto s = duplicateSocket(c, c.intArg(0));
  if (!s) return Answer::fail(s.error());
  if (addressIgnored(*s, flags)) return Answer::proceed();
  std::size_t count = std::min<std::size_t>(c.arg(2) & 0xffffffffu, kMaxMessages);
  std::uint64_t vec = c.arg(1);
  std::vector<std::unique_ptr<CopiedMessage>> messages;
  for (std::size_t k = 0; k < count; ++k) {
    auto m = readMessage(c, vec + k * sizeof(mmsghdr));
    if (!m) {
      if (k == 0) return Answer::fail(m.error());
      break;
    }
    if ((*m)->hasName) {
      if (auto b = openBase(c, *s, (*m)->name); !b) {
        if (k == 0) return Answer::fail(b.error());
        break;
      }
    }
    messages.push_back(std::move(*m));
  }
  CredentialScope scope(c.process);
  if (scope.error()) return Answer::fail(scope.error());
  std::int64_t sent = 0;
  for (std::size_t k = 0; k < messages.size(); ++k) {
    Answer a = sendMessage(c, *s, *messages[k], flags);
    if (a.type != Answer::Type::Value) {
      if (sent == 0) return a;
      break;
    }
    unsigned len = static_cast<unsigned>(a.value);
    if (!c.memory.write(vec + k * sizeof(mmsghdr) + offsetof(mmsghdr, msg_len), &len, sizeof len)) {
      break;
    }
    ++sent;
  }
  return Answer::result(sent);
}

}  // namespace

bool isSocketCall(int nr) noexcept {
  return nr == SYS_connect || nr == SYS_bind || nr == SYS_sendto || nr == SYS_sendmsg ||
         nr == SYS_sendmmsg;
}

Answer handleSocketCall(Call& c) {
  switch (c.notif.data.nr) {
    case SYS_connect:
      return connectCall(c);
    case SYS_bind:
      return bindCall(c);
    case SYS_sendto:
      return sendtoCall(c);
    case SYS_sendmsg:
      return sendmsgCall(c);
    case SYS_sendmmsg:
      return sendmmsgCall(c);
  }
  return Answer::proceed();
}

}  // namespace tarn::platform
