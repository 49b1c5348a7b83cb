#include "xpc/PeerIdentity.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tarn::platform {

PeerIdentity readPeerIdentity(int socketFd) {
  PeerIdentity peer;
  ucred cred{};
  socklen_t length = sizeof(cred);
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
      length == sizeof(cred)) {
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
  }
  int pidfd = -1;
  length = sizeof(pidfd);
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
    peer.pidfd = shareFd(UniqueFd(pidfd));
  }
  return peer;
}

bool peerAlive(const PeerIdentity& peer) noexcept {
  if (!peer.pidfd || !peer.pidfd->valid()) return false;
  return ::syscall(SYS_pidfd_send_signal, peer.pidfd->get(), 0, nullptr, 0) == 0;
}

}  // namespace tarn::platform
