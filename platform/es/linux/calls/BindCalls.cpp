// bind: a unix socket's name judged as a file made, and every socket bound by the daemon on its
// duplicate of the process's socket.

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "es/linux/CredentialScope.h"
#include "es/linux/calls/Handlers.h"
#include "es/linux/calls/SocketSupport.h"
#include "log/Log.h"

namespace tarn::platform::calls {
namespace {

const Logger& logger() {
  static const Logger log("xyz.quorlin.tarn-daemon", "es-linux");
  return log;
}

// An O_PATH descriptor of the file a unix socket is bound to.
constexpr unsigned long kUnixSocketFile = SIOCPROTOPRIVATE + 0;  // SIOCUNIXFILE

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

// Binds a socket of another family on the daemon's duplicate with its copy of the address, as
// the process (the kernel checks a privileged port against the caller's capabilities): a
// descriptor number or an address the kernel read again could name another socket or address
// by then. An IP socket never takes port 53 where it could answer as a name server.
Answer bindOtherFamily(Call& c, const Socket& s, const Address& a) {
  if (isInternet(s.family)) {
    const std::string why =
        c.nameServerPorts.answersAsNameServer(a.storage, a.length, s.family, s.type);
    if (!why.empty()) {
      logger().error("pid " + std::to_string(c.process.pid) + ": a bind refused: " + why);
      return Answer::deny();
    }
  }
  CredentialScope scope(c.process);
  if (scope.error()) return Answer::fail(scope.error());
  return Answer::fromCall(
      bind(s.fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length));
}

Answer bindCall(Call& c) {
  auto s = duplicateSocket(c, c.intArg(0));
  if (!s) return Answer::fail(s.error());
  auto a = readAddress(c, c.arg(1), c.arg(2));
  if (!a) return Answer::fail(a.error());
  // Only a unix socket's address can make a file; the family is the socket's, not the
  // address's, so a changed address cannot turn a bind into one.
  if (s->family != AF_UNIX) return bindOtherFamily(c, *s, *a);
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

}  // namespace

Answer answerBind(Call& c) { return bindCall(c); }

}  // namespace tarn::platform::calls
