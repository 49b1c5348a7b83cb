#pragma once

// A process as it was when the daemon named it by its pid: its audit token, and a pin that tells
// whether that same process still runs (a pid can name another process once it has exited).

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace tarn::netext {

using AuditTokenWords = std::array<std::uint32_t, 8>;

// The words of a 32-byte audit token; nothing for any other size.
std::optional<AuditTokenWords> auditTokenWords(std::span<const std::uint8_t> bytes);

// True when both tokens name one process instance: the same pid and start time. The credential
// words are left out: a process that changes its user stays the process it was.
bool sameProcessInstance(const AuditTokenWords& a, const AuditTokenWords& b) noexcept;

class PinnedProcess {
 public:
  // The process that `pid` names now; nothing when there is none.
  static std::optional<PinnedProcess> of(pid_t pid);

  const AuditTokenWords& token() const noexcept { return token_; }
  // False once the pinned process has exited (or when it could not be pinned).
  bool running() const noexcept;

 private:
  struct Pin;
  PinnedProcess(AuditTokenWords token, std::shared_ptr<const Pin> pin)
      : token_(token), pin_(std::move(pin)) {}

  AuditTokenWords token_{};
  std::shared_ptr<const Pin> pin_;
};

}  // namespace tarn::netext
