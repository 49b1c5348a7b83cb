/*
 * Keeps a bounded map from a connecting socket's inode to the process the connect is made for, and
 * tells the daemon's own socket from other service sockets. An entry is added before the connect
 * and removed by a failed connect, a lookup or eviction, under one mutex.
 */
#include "es/linux/ServiceConnects.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "xpc/ServiceLocation.h"

namespace tarn::platform {

ServiceConnects::Target ServiceConnects::classify(const struct stat& socket) const {
  if (!S_ISSOCK(socket.st_mode)) return Target::other;
  struct stat own {};
  if (!daemonSocket_.empty() && ::stat(daemonSocket_.c_str(), &own) == 0 &&
      own.st_dev == socket.st_dev && own.st_ino == socket.st_ino) {
    return Target::daemonService;
  }
  return isServiceSocket(socket.st_dev, socket.st_ino) ? Target::otherService : Target::other;
}

void ServiceConnects::record(ino_t socket, pid_t pid) {
  ConnectOrigin origin{pid, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))};
  std::lock_guard lock(mutex_);
  const std::uint64_t serial = nextSerial_++;
  // Recording an inode again replaces its record but leaves the older queue entry, which its lower
  // serial tells apart.
  records_[socket] = Record{std::move(origin), serial};
  order_.emplace_back(socket, serial);
  // forget and take leave their queue entries, so this bounds record calls, not live records.
  while (order_.size() > kMaxRecords) {
    const auto [oldest, oldestSerial] = order_.front();
    order_.pop_front();
    // Only the record this entry was made for: the inode may have been recorded again since.
    if (auto it = records_.find(oldest);
        it != records_.end() && it->second.serial == oldestSerial) {
      records_.erase(it);
    }
  }
}

void ServiceConnects::forget(ino_t socket) {
  std::lock_guard lock(mutex_);
  records_.erase(socket);
}

std::optional<ConnectOrigin> ServiceConnects::take(ino_t socket) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(socket);
  if (it == records_.end()) return std::nullopt;
  ConnectOrigin origin = std::move(it->second.origin);
  records_.erase(it);
  return origin;
}

}  // namespace tarn::platform
