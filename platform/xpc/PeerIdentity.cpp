/*
 * Asks the kernel who is at the other end of a Unix-domain socket. Credentials and a pidfd come
 * from socket options, and the peer socket's inode comes from one request to the netlink socket
 * diagnostics. What cannot be learned is left at its default or returned as 0, so callers must
 * treat those values as unknown.
 */
#include "xpc/PeerIdentity.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef SO_PEERPIDFD
// Headers older than the option lack the name. A kernel without it fails the getsockopt call, and
// the pidfd then stays empty.
#define SO_PEERPIDFD 77
#endif

namespace tarn::platform {

PeerIdentity readPeerIdentity(int socketFd) {
  PeerIdentity peer;
  ucred cred{};
  socklen_t length = sizeof(cred);
  // On failure the defaults stay: pid 0 and ids of -1, so an unknown peer is not mistaken for
  // root.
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

ino_t peerSocketInode(int socketFd) {
  struct stat own {};
  // The inode found here is the key of the query below.
  if (::fstat(socketFd, &own) != 0 || !S_ISSOCK(own.st_mode)) return 0;
  const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return 0;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_UNIX;
  // Every state bit is set, so the socket's state does not filter it out.
  query.request.udiag_states = ~0u;
  query.request.udiag_ino = static_cast<__u32>(own.st_ino);
  query.request.udiag_show = UDIAG_SHOW_PEER;
  query.request.udiag_cookie[0] = query.request.udiag_cookie[1] = ~0u;  // any socket of the inode
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof query)) {
    return 0;
  }
  alignas(nlmsghdr) char reply[8192];
  const ssize_t length = ::recv(diag.get(), reply, sizeof reply, 0);
  if (length < 0) return 0;
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  // A failed lookup is answered with an error message of another type, which ends here as 0.
  if (!NLMSG_OK(header, static_cast<unsigned>(length)) ||
      header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
    return 0;
  }
  const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
  if (message->udiag_ino != own.st_ino) return 0;
  int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
  // Attributes follow the fixed part of the message; the peer's inode is one of them and is absent
  // for an unconnected socket.
  for (auto* attribute = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(attribute, left);
       attribute = RTA_NEXT(attribute, left)) {
    if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(__u32)) {
      __u32 peer = 0;
      std::memcpy(&peer, RTA_DATA(attribute), sizeof peer);
      return peer;
    }
  }
  return 0;
}

bool peerAlive(const PeerIdentity& peer) noexcept {
  if (!peer.pidfd || !peer.pidfd->valid()) return false;
  // Signal 0 delivers nothing; it tests whether the pidfd still refers to an existing process.
  return ::syscall(SYS_pidfd_send_signal, peer.pidfd->get(), 0, nullptr, 0) == 0;
}

}  // namespace tarn::platform
