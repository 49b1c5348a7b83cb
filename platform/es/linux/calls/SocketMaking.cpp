// socket: the sockets the rules can express are made by the kernel; the others are refused.

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

// Whether the process could change the host's network: the right to administer it, held in the
// initial user namespace. From a network namespace of its own too: a routing message can name
// another namespace (by a pid or a descriptor of it), and the kernel then asks for the right over
// that one, which the process has.
bool administersHostNetwork(const Call& c) {
  constexpr int kNetAdmin = 12;  // CAP_NET_ADMIN
  return (capabilitiesActedWith(c.process) & (1ULL << kNetAdmin)) != 0;
}

// The calling thread's network namespace entered by this worker thread for one socket's making,
// and its own entered again afterwards; nothing when they are the same.
class NetworkNamespaceScope {
 public:
  explicit NetworkNamespaceScope(const Call& c) {
    const std::string theirsPath = "/proc/" + std::to_string(c.process.pid) + "/task/" +
                                   std::to_string(c.notif.pid) + "/ns/net";
    UniqueFd theirs(open(theirsPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!theirs || !c.valid()) {
      error_ = theirs ? ESRCH : (errno == ENOENT ? ESRCH : errno);
      return;
    }
    own_ = UniqueFd(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    struct stat a {
    }, b{};
    if (!own_ || fstat(own_.get(), &a) != 0 || fstat(theirs.get(), &b) != 0) {
      error_ = errno;
      own_.reset();
      return;
    }
    if (a.st_ino == b.st_ino && a.st_dev == b.st_dev) {
      own_.reset();  // the daemon's own
      return;
    }
    if (setns(theirs.get(), CLONE_NEWNET) != 0) {
      error_ = errno;
      own_.reset();
    }
  }
  ~NetworkNamespaceScope() {
    if (own_ && setns(own_.get(), CLONE_NEWNET) != 0) {
      // A worker left in a session's namespace would make the next sockets there.
      logger().error("a worker could not return to its network namespace - ending the daemon");
      std::abort();
    }
  }
  NetworkNamespaceScope(const NetworkNamespaceScope&) = delete;
  NetworkNamespaceScope& operator=(const NetworkNamespaceScope&) = delete;
  int error() const noexcept { return error_; }

 private:
  UniqueFd own_;
  int error_ = 0;
};

// The routing socket of a process that may administer the network, made by the daemon in the
// process's network namespace with that right left out: the kernel asks both a change's sender
// and the socket's maker for it, so the process reads routes and addresses as the C library does
// and changes none, in its own namespace or any other.
Answer routingSocketWithoutAdministration(const Call& c, int type) {
  NetworkNamespaceScope there(c);
  if (there.error() != 0) return Answer::fail(there.error());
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
  if (family == AF_NETLINK && protocol == NETLINK_ROUTE && administersHostNetwork(c)) {
    return routingSocketWithoutAdministration(c, type);
  }
  if (expressibleSocket(family, type, protocol)) return Answer::proceed();
  return refuseSocket(c, family, type, protocol);
}

}  // namespace

Answer answerSocketMaking(Call& c) { return socketCall(c); }

}  // namespace tarn::platform::calls
