#pragma once

#include <linux/seccomp.h>

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "es/linux/UniqueFd.h"

namespace tarn::platform {

// One seccomp user-notification listener: receive, check, answer. Every answer that finds the
// calling process gone reports false ("target gone"), which is not an error.
class NotifyListener {
 public:
  explicit NotifyListener(UniqueFd fd) noexcept : fd_(std::move(fd)) {}

  int fd() const noexcept { return fd_.get(); }

  // Wakes the receiver on the notifying process's CPU: a cross-CPU wake-up dominates every
  // answer on these machines.
  tl::expected<void, int> setSyncWakeUp() const noexcept;

  // Blocks until a notification arrives. Errors: EINTR (interrupted), ENOENT (the process went
  // away between wake-up and receive), others fatal for the listener.
  tl::expected<seccomp_notif, int> receive() const noexcept;

  // Whether the notification still waits for an answer (its process alive and in the call).
  bool stillValid(std::uint64_t id) const noexcept;

  bool answerErrno(std::uint64_t id, int error) const noexcept;
  bool answerValue(std::uint64_t id, std::int64_t value) const noexcept;
  bool answerContinue(std::uint64_t id) const noexcept;

  // Installs localFd in the process as the call's result (one step: ADDFD with SEND). Returns
  // the process's new fd number, or -errno. A thread that entered an Interruptible is not
  // interrupted meanwhile (see there).
  int answerWithFd(std::uint64_t id, int localFd, bool closeOnExec) const noexcept;

 private:
  bool send(std::uint64_t id, std::int64_t value, int error, std::uint32_t flags) const noexcept;

  UniqueFd fd_;
};

// True when fd is a seccomp notification listener (its /proc link names the seccomp anon
// inode).
bool isSeccompListener(int fd) noexcept;

}  // namespace tarn::platform
