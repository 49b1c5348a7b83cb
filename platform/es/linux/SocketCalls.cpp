// Socket calls: the address is read once, judged, and the daemon connects, binds or sends on a
// duplicate of the process's own socket (the same open file) with that copy.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "es/linux/CallContext.h"
#include "es/linux/CredentialScope.h"
#include "es/linux/FlowPool.h"
#include "log/Log.h"

namespace tarn::platform {
namespace {

using Kind = SyscallEventKind;

const Logger& logger() {
  static const Logger log("xyz.quorlin.tarn-daemon", "es-linux");
  return log;
}

// The kernel's "restart the call" error: answered while a signal waits for the thread, the
// kernel runs the handler and then restarts the call or fails it with EINTR, as the handler's
// SA_RESTART says.
constexpr int kRestartCall = 512;  // ERESTARTSYS
// An O_PATH descriptor of the file a unix socket is bound to.
constexpr unsigned long kUnixSocketFile = SIOCPROTOPRIVATE + 0;  // SIOCUNIXFILE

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

// An address as the daemon will use it: unix paths become a path through an fd of ours.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  UniqueFd pinned;  // the socket file or its directory, for unix paths
  UniqueFd base;    // where a unix path starts, opened with the daemon's rights
  ServiceConnects::Target service = ServiceConnects::Target::other;  // what a unix path leads to
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

bool isInternet(int family) { return family == AF_INET || family == AF_INET6; }

// Whether a call on `s` to `a` reaches a remote host and port: a network flow.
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

bool isAbstract(const Address& a) {
  const auto* un = reinterpret_cast<const sockaddr_un*>(&a.storage);
  return a.storage.ss_family == AF_UNIX && a.length > offsetof(sockaddr_un, sun_path) &&
         un->sun_path[0] == '\0';
}

// The text an abstract unix name is judged by: the name under "@", a root of its own that no
// file path shares, so that the file rules name abstract sockets as paths under it ("@/**" is
// every one). A byte 0 in the name reads as '@', as the system's socket tools show it; repeated
// and trailing slashes go, as in a path.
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

// Judges where an address leads (a unix socket file or abstract name as a connect, an IP
// endpoint as a flow) and, for a unix path, points the address at the judged file. Must run
// inside the process's credentials. Unnamed unix addresses name nothing and pass.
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

// Whether carrying out a call to `a` may wait on the network: a blocking stream socket's
// connect (a send with MSG_FASTOPEN connects too) to another host waits a round trip at least.
// Such a call is answered where it may wait, never on the session's own workers; a datagram, a
// non-blocking socket or this host's loopback answers at once.
bool waitsOnNetwork(const Socket& s, const Address& a, int flags) {
  if (s.type != SOCK_STREAM || (flags & MSG_DONTWAIT) || isLoopback(a)) return false;
  const int status = fcntl(s.fd.get(), F_GETFL);
  return status < 0 || !(status & O_NONBLOCK);
}

// Whether a connect or a send without control messages is carried out with the process's
// identity: a unix socket's is (the lookup of its path, the credentials its peer reads are the
// process's), an IP socket's is carried out alike whoever asks, and saves the switches. Control
// messages keep it whatever the family: the kernel checks some of their options against the
// caller's capabilities.
bool actsAsProcess(const Socket& s) { return !isInternet(s.family); }

// Whether the call, with its address read, is to be handed to where it may wait.
bool handOff(const Call& c, const Socket& s, const Address& a, int flags) {
  return !c.mayWait && namesHost(s, a) && waitsOnNetwork(s, a, flags);
}

// Whether the network rules can express what a socket reaches: unix sockets (their names are
// judged as files), IP streams and datagrams of the ordinary protocols (their endpoints are
// flows), and the routing netlink the C library reads for name lookups. A raw or packet socket
// writes whole packets, so the address a send names is not where the packet goes; the other
// families and protocols (SCTP connects through socket options, for one) reach what no rule names.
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

// A socket the rules cannot express: refused, and heard for the record whatever the judge says.
Answer refuseSocket(Call& c, int family, int type, int protocol) {
  SyscallEvent e = c.event(Kind::NetworkFlow);
  e.flow.family = family;
  e.flow.socketType = type & 0xf;
  e.flow.protocol = protocol;
  e.flow.expressible = false;
  c.decide(e, false);
  return Answer::deny();
}

// One the process holds already (passed to it by a process outside the session): its connects
// and sends are refused as its making would have been.
bool expressible(const Socket& s) { return expressibleSocket(s.family, s.type, s.protocol); }

Answer connectCall(Call& c) {
  auto s = duplicateSocket(c, c.intArg(0));
  if (!s) return Answer::fail(s.error());
  if (!expressible(*s)) return refuseSocket(c, s->family, s->type, s->protocol);
  if (s->family != AF_UNIX && !isInternet(s->family)) {
    return Answer::proceed();  // no file or remote host behind other families' addresses
  }
  auto a = readAddress(c, c.arg(1), c.arg(2));
  if (!a) return Answer::fail(a.error());
  if (handOff(c, *s, *a, 0)) return Answer::handOff();
  if (auto b = openBase(c, *s, *a); !b) return Answer::fail(b.error());
  std::optional<CredentialScope> scope;
  if (actsAsProcess(*s)) {
    scope.emplace(c.process);
    if (scope->error()) return Answer::fail(scope->error());
  }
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

// Whether the kernel hands out the file a unix socket is bound to (the daemon binds with the
// process's own name only where it can then check what the name reached). Only the daemon's own
// identity may ask: the request needs the right to administer the network.
bool unixSocketFileKnown() {
  static const bool known = [] {
    UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) return false;
    // An unbound socket has no file: ENOENT where the request exists.
    return ioctl(probe.get(), kUnixSocketFile) < 0 && errno == ENOENT;
  }();
  return known;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the socket file `file` (an O_PATH fd) where it lies, if it is still that file.
void removeSocketFile(int file) {
  const std::string path = fdPath(file);
  const auto slash = path.rfind('/');
  struct stat own {};
  if (slash == std::string::npos || fstat(file, &own) != 0) return;
  UniqueFd parent(open(slash == 0 ? "/" : path.substr(0, slash).c_str(),
                       O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const std::string name = path.substr(slash + 1);
  struct stat there {};
  if (parent && fstatat(parent.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameFile(own, there)) {
    unlinkat(parent.get(), name.c_str(), 0);
  }
}

// The thread's file-system context set to the process's cwd and root for one call, and the
// thread's own given back afterwards. The worker owns its context (prepareWorkerThread); it is
// unshared again here, which costs nothing when it is, so the daemon's never moves.
class ProcessFsContext {
 public:
  // cwd: where a relative name starts (empty: the name is absolute). root: the process's root,
  // entered only when it is not the daemon's. Runs inside the process's credentials; the root
  // is changed with the daemon's.
  ProcessFsContext(int cwd, int root) {
    home_ = UniqueFd(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!home_ || unshare(CLONE_FS) != 0) {
      error_ = errno;
      return;
    }
    struct stat processRoot {
    }, ownRoot{};
    if (fstat(root, &processRoot) != 0 || stat("/", &ownRoot) != 0) {
      error_ = errno;
      return;
    }
    if (!sameFile(processRoot, ownRoot)) {
      DaemonIdentity daemon;
      ownRoot_ = UniqueFd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!ownRoot_ || fchdir(root) != 0 || chroot(".") != 0) error_ = errno ? errno : EPERM;
      if (!daemon.resume()) error_ = EPERM;
      if (error_ != 0) return;
    }
    if (cwd >= 0 && fchdir(cwd) != 0) error_ = errno;
  }
  ~ProcessFsContext() {
    if (ownRoot_) {
      DaemonIdentity daemon;
      if (fchdir(ownRoot_.get()) != 0 || chroot(".") != 0) {
        // A worker left in the process's root would resolve the next call's paths there.
        logger().error("a worker could not leave a process's root - ending the daemon");
        std::abort();
      }
      daemon.resume();
    }
    if (home_ && fchdir(home_.get()) != 0) logger().error("a worker could not return to its cwd");
  }
  ProcessFsContext(const ProcessFsContext&) = delete;
  ProcessFsContext& operator=(const ProcessFsContext&) = delete;
  int error() const noexcept { return error_; }

 private:
  UniqueFd home_;
  UniqueFd ownRoot_;
  int error_ = 0;
};

// Binds a unix socket with the name the process gave, as the process would (from its cwd and
// root), so that the name is its own: getsockname, a peer's getpeername and recvfrom report it.
// A directory swapped since the judgement could lead the name elsewhere: the socket's file must
// be the judged name's, else it is removed and the call refused.
Answer bindAsProcess(Call& c, const Socket& s, const sockaddr_storage& given, socklen_t length,
                     int cwd, const ParentAndName& judged) {
  UniqueFd root(open(("/proc/" + std::to_string(c.process.pid) + "/root").c_str(),
                     O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return Answer::fail(errno == ENOENT ? ESRCH : errno);
  if (!c.valid()) return Answer::drop();
  int rc = -1;
  int error = 0;
  {
    ProcessFsContext context(cwd, root.get());
    if (context.error() != 0) return Answer::fail(context.error());
    rc = bind(s.fd.get(), reinterpret_cast<const sockaddr*>(&given), length);
    error = errno;
  }
  if (rc != 0) return Answer::fail(error);
  DaemonIdentity daemon;
  UniqueFd file(ioctl(s.fd.get(), kUnixSocketFile));
  struct stat made {
  }, there{};
  const bool confirmed =
      file && fstat(file.get(), &made) == 0 &&
      fstatat(judged.parent.get(), judged.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameFile(made, there);
  if (!confirmed) {
    logger().error("pid " + std::to_string(c.process.pid) + ": a bind to " + judged.path() +
                   " reached another directory - removed and refused");
    if (file) removeSocketFile(file.get());
    return Answer::deny();
  }
  return Answer::result(0);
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
  const bool ownName = unixSocketFileKnown();  // asked as the daemon, which may ask it
  CredentialScope scope(c.process);
  if (scope.error()) return Answer::fail(scope.error());
  if (isAbstract(*a)) {
    SyscallEvent e = c.event(Kind::UipcBind);
    e.file.path = abstractPath(*a);
    if (!c.decide(e)) return Answer::deny();
  } else if (auto path = unixPath(*a)) {
    auto pn = c.view.lookupParent(a->base.get(), *path);
    if (!pn)
      return Answer::fail(pn.error() == EBUSY || pn.error() == EINVAL ? EADDRINUSE : pn.error());
    SyscallEvent e = c.event(Kind::UipcBind);
    e.file.path = pn->path();
    e.file.exists =
        fstatat(pn->parent.get(), pn->name.c_str(), &e.file.status, AT_SYMLINK_NOFOLLOW) == 0;
    if (!c.decide(e)) return Answer::deny();
    if (ownName) {
      return bindAsProcess(c, *s, a->storage, a->length, path->front() == '/' ? -1 : a->base.get(),
                           *pn);
    }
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
    for (cmsghdr* cm = CMSG_FIRSTHDR(&m->header); cm != nullptr; cm = CMSG_NXTHDR(&m->header, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
      std::size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      auto* fds = reinterpret_cast<int*>(CMSG_DATA(cm));
      for (std::size_t k = 0; k < count; ++k) {
        int theirs;
        std::memcpy(&theirs, fds + k, sizeof theirs);
        UniqueFd ours = c.descriptor(theirs);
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
  if (!expressible(*s)) return refuseSocket(c, s->family, s->type, s->protocol);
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
  if (handOff(c, *s, m.name, flags)) return Answer::handOff();
  if (auto b = openBase(c, *s, m.name); !b) return Answer::fail(b.error());
  std::optional<CredentialScope> scope;
  if (actsAsProcess(*s)) {
    scope.emplace(c.process);
    if (scope->error()) return Answer::fail(scope->error());
  }
  return sendMessage(c, *s, m, flags);
}

Answer sendmsgCall(Call& c) {
  int flags = c.intArg(2);
  auto s = duplicateSocket(c, c.intArg(0));
  if (!s) return Answer::fail(s.error());
  if (!expressible(*s)) return refuseSocket(c, s->family, s->type, s->protocol);
  if (addressIgnored(*s, flags)) return Answer::proceed();
  auto m = readMessage(c, c.arg(1));
  if (!m) return Answer::fail(m.error());
  if ((*m)->hasName) {
    if (handOff(c, *s, (*m)->name, flags)) return Answer::handOff();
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
  if (!expressible(*s)) return refuseSocket(c, s->family, s->type, s->protocol);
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
  // Its messages are judged one by one as they are sent, so a later one's judgement could not
  // hand the call off: one that names a host sends them all where the judge may wait.
  if (!c.mayWait && std::any_of(messages.begin(), messages.end(), [&](const auto& m) {
        return m->hasName && namesHost(*s, m->name);
      })) {
    return Answer::handOff();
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
    // Written as the daemon: with an ordinary user's identity the thread could not write there.
    DaemonIdentity daemon;
    if (!c.memory.write(vec + k * sizeof(mmsghdr) + offsetof(mmsghdr, msg_len), &len, sizeof len)) {
      break;
    }
    ++sent;
    if (!daemon.resume()) break;  // the thread may not act for the process any more
  }
  return Answer::result(sent);
}

// Whether the process could change the network of the daemon's own namespace: the right to
// administer it, over the same namespace.
bool administersDaemonsNetwork(const Call& c) {
  constexpr int kNetAdmin = 12;  // CAP_NET_ADMIN
  if (!(capabilitiesActedWith(c.process) & (1ULL << kNetAdmin))) return false;
  struct stat own {
  }, theirs{};
  if (stat("/proc/self/ns/net", &own) != 0) return true;
  if (stat(("/proc/" + std::to_string(c.process.pid) + "/ns/net").c_str(), &theirs) != 0) {
    return true;
  }
  return c.valid() && own.st_ino == theirs.st_ino && own.st_dev == theirs.st_dev;
}

// The routing socket of a process that may administer the network, made by the daemon with that
// right left out: the kernel asks both a change's sender and the socket's maker for it, so the
// process reads routes and addresses as the C library does and changes none.
Answer routingSocketWithoutAdministration(int type) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  if (syscall(SYS_capget, &header, caps) != 0) return Answer::fail(errno);
  __user_cap_data_struct reduced[2] = {caps[0], caps[1]};
  reduced[0].effective &= ~(1U << 12);  // CAP_NET_ADMIN, of this thread only
  if (syscall(SYS_capset, &header, reduced) != 0) return Answer::fail(errno);
  const int fd = socket(AF_NETLINK, type | SOCK_CLOEXEC, NETLINK_ROUTE);
  const int error = errno;
  if (syscall(SYS_capset, &header, caps) != 0) {
    logger().error("a worker could not take back its capabilities - ending the daemon");
    std::abort();
  }
  if (fd < 0) return Answer::fail(error);
  return Answer::install(UniqueFd(fd), (type & SOCK_CLOEXEC) != 0);
}

Answer socketCall(Call& c) {
  const int family = c.intArg(0);
  const int type = c.intArg(1);
  const int protocol = c.intArg(2);
  if (family == AF_NETLINK && protocol == NETLINK_ROUTE && administersDaemonsNetwork(c)) {
    return routingSocketWithoutAdministration(type);
  }
  if (expressibleSocket(family, type, protocol)) return Answer::proceed();
  return refuseSocket(c, family, type, protocol);
}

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

// accept and accept4 of an IP socket: the daemon accepts on its duplicate, judges the connection
// as an inbound flow from its peer's host and port, and gives the process an allowed one; a
// refused one is reset and the call goes on to the next connection, as if the refused one had
// never come.
Answer acceptCall(Call& c) {
  const int flags = c.notif.data.nr == SYS_accept4 ? c.intArg(3) : 0;
  auto s = duplicateSocket(c, c.intArg(0));
  if (!s) return Answer::fail(s.error());
  // Other families have no host and port a rule names; the call's arguments are numbers and
  // places to write to, which nothing can change to a process's advantage.
  if (!isInternet(s->family)) return Answer::proceed();
  if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK)) return Answer::fail(EINVAL);
  const std::uint64_t addressAt = c.arg(1);
  const std::uint64_t lengthAt = c.arg(2);
  int room = 0;
  if (addressAt != 0) {
    if (auto r = c.bytes(lengthAt, &room, sizeof room); !r) return Answer::fail(EFAULT);
    if (room < 0) return Answer::fail(EINVAL);
  }
  const int mode = fcntl(s->fd.get(), F_GETFL);
  const bool waits = mode >= 0 && !(mode & O_NONBLOCK);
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
    if (!c.decide(e)) {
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

bool isSocketCall(int nr) noexcept {
  return nr == SYS_connect || nr == SYS_bind || nr == SYS_sendto || nr == SYS_sendmsg ||
         nr == SYS_sendmmsg || nr == SYS_socket || isAcceptCall(nr);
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
    case SYS_socket:
      return socketCall(c);
    case SYS_accept:
    case SYS_accept4:
      return acceptCall(c);
  }
  return Answer::proceed();
}

}  // namespace tarn::platform
