#pragma once

#include <sys/types.h>

#include "xpc/FileHandle.h"

namespace tarn::platform {

// The process at the other end of a Unix-domain socket as the kernel recorded it when the
// connection was made (SO_PEERCRED), pinned by a pidfd (SO_PEERPIDFD) so that a later check
// can tell whether the pid still names that same process.
struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  SharedFd pidfd;  // empty when the kernel gave none

  bool known() const noexcept { return pid > 0; }
};

// Reads the credentials of a connected socket; pid 0 when the kernel reports none.
PeerIdentity readPeerIdentity(int socketFd);

// The inode of the socket at the other end of a connected Unix-domain socket, from the kernel's
// socket diagnostics; 0 when it cannot be told (the peer is gone, or the diagnostics are
// missing).
ino_t peerSocketInode(int socketFd);

// True while the process that `pidfd` refers to has not been reaped, that is while its pid
// cannot name another process.
bool peerAlive(const PeerIdentity& peer) noexcept;

}  // namespace tarn::platform
