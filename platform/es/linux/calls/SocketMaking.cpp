// socket: the sockets the rules can express are made by the kernel; the others are refused.

#include <errno.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

}  // namespace

Answer answerSocketMaking(Call& c) { return socketCall(c); }

}  // namespace tarn::platform::calls
