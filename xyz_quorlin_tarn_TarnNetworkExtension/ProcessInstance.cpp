/*
 * Turns a pid into the process's audit token plus a pidfd that keeps naming that one process, so a
 * caller can tell a process that still runs from a pid that has passed to another; copies of a
 * PinnedProcess share the descriptor, which is closed with the last of them.
 */
#include "ProcessInstance.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "es/linux/ProcessInfo.h"

namespace tarn::netext {

struct PinnedProcess::Pin {
  explicit Pin(int descriptor) : fd(descriptor) {}
  ~Pin() {
    if (fd >= 0) ::close(fd);
  }
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;
  int fd;
};

std::optional<AuditTokenWords> auditTokenWords(std::span<const std::uint8_t> bytes) {
  AuditTokenWords words{};
  if (bytes.size() != sizeof words) return std::nullopt;
  std::memcpy(words.data(), bytes.data(), sizeof words);
  return words;
}

bool sameProcessInstance(const AuditTokenWords& a, const AuditTokenWords& b) noexcept {
  return a[5] == b[5] && a[6] == b[6] && a[7] == b[7];
}

std::optional<PinnedProcess> PinnedProcess::of(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // Pin first, then read: a token read while the pin still runs belongs to the pinned process.
  auto pin = std::make_shared<const Pin>(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const auto token = platform::tokenOf(pid);
  if (!token) return std::nullopt;
  // Without a pidfd the token is still handed back, but running() then answers false from the
  // start.
  PinnedProcess process(*token, pin->fd >= 0 ? pin : nullptr);
  if (pin->fd >= 0 && !process.running()) return std::nullopt;
  return process;
}

bool PinnedProcess::running() const noexcept {
  if (!pin_) return false;
  // A pidfd polls readable once its process has exited, so zero ready descriptors means it still
  // runs; a poll error gives -1 and counts as not running.
  pollfd p{pin_->fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace tarn::netext
