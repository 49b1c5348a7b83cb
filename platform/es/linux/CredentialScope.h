#pragma once

#include "es/linux/ProcessInfo.h"

namespace tarn::platform {

// Gives the calling thread one process's file-system identity (fsuid, fsgid, supplementary
// groups, umask, euid and egid for peer credentials, and its capabilities when it lives in the
// initial user namespace) for the scope's life, and restores the daemon's afterwards. The real
// ids stay the daemon's, so that the process's user cannot signal the thread meanwhile. Raw system
// calls only: the C library would change every thread of the daemon.
//
// The thread must own its file-system attributes (prepareWorkerThread) so that the umask stays
// its own.
class CredentialScope {
 public:
  // Whether what the thread does as the process may make a file, to which the process's umask
  // applies. A scope that makes none leaves the thread's umask as it is: two calls fewer where
  // the two differ.
  enum class Creates : std::uint8_t { Files, Nothing };
  explicit CredentialScope(const ProcessSnapshot& process,
                           Creates creates = Creates::Files) noexcept;
  ~CredentialScope();
  CredentialScope(const CredentialScope&) = delete;
  CredentialScope& operator=(const CredentialScope&) = delete;

  // 0 when the thread now acts as the process, else the errno of the failed step (the thread
  // is then back to its own identity).
  int error() const noexcept { return error_; }

 private:
  friend class DaemonIdentity;
  friend int addCapabilitiesWhileActing(std::uint64_t) noexcept;
  void enter() noexcept;
  void restore() noexcept;
  void takeUmask() noexcept;
  void giveUmaskBack() noexcept;

  const ProcessSnapshot& process_;
  const Creates creates_;
  int error_ = 0;
  int stage_ = 0;  // how many switching steps took effect
  bool groupsChanged_ = false;
  bool sameAsDaemon_ = false;  // the process's identity is the daemon's own: only the umask moved
  unsigned savedUmask_ = 022;
  bool umaskTaken_ = false;  // savedUmask_ holds the thread's own
};

// Gives the calling thread back the daemon's own identity while a CredentialScope is active on
// it: what the daemon decides, it decides as itself, never as the session's process.
class DaemonIdentity {
 public:
  DaemonIdentity() noexcept;
  ~DaemonIdentity();
  DaemonIdentity(const DaemonIdentity&) = delete;
  DaemonIdentity& operator=(const DaemonIdentity&) = delete;

  // Takes the process's identity again. False when that failed: the thread is then the
  // daemon's, and must not act for the process.
  bool resume() noexcept;

 private:
  CredentialScope* paused_ = nullptr;
};

// The capabilities a thread acting for the process has: a process's capabilities inside its own
// user namespace mean nothing out here.
inline std::uint64_t capabilitiesActedWith(const ProcessSnapshot& process) noexcept {
  return process.initialUserNamespace ? process.effectiveCapabilities : 0;
}

// Whether the calling thread acts for a process now (a CredentialScope is active on it).
bool actingForProcess() noexcept;

// Adds `extra` to the effective capabilities of a thread acting for a process, until its scope
// ends or the daemon's identity is taken: for a step whose use of them the daemon checked itself
// as the kernel would for the process. 0, or the errno of the change.
int addCapabilitiesWhileActing(std::uint64_t extra) noexcept;

// Once per worker thread: unshares the file-system attributes (umask, cwd) from the rest of the
// daemon. Returns 0 or errno.
int prepareWorkerThread() noexcept;

}  // namespace tarn::platform
