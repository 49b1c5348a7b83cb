/*
 * Keeps the record of approved execs until each is matched with the image that really runs, and
 * reads a waiting caller's memory and descriptors for the code answering its call. Approvals enter
 * through approve and leave through verify, settle or forget, all under one mutex. A read counts
 * only once the caller is shown to have been there: the first one makes the identity proof if it
 * is owed, and later ones ask whether the notification still waits. So a read comes first and its
 * check after it, and a failed check hides the result behind ESRCH.
 */
#include "es/linux/CallContext.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "es/linux/KernelAbi.h"

namespace tarn::platform {

void ExecApprovals::approve(pid_t pid, pid_t thread, Image image) {
  std::lock_guard lock(mutex_);
  // Creates the record on the first approval; the other methods only look one up, and take a
  // missing pid as having nothing to check. With 16 approvals held, a 17th pushes out the oldest,
  // whose image would then no longer match if it did run.
  auto& approved = processes_[pid].approved;
  // Several threads may exec at once, and an exec may fail after its approval: keep a few.
  if (approved.size() >= 16) approved.erase(approved.begin());
  approved.push_back({thread, std::move(image)});
}

std::optional<std::string> ExecApprovals::verify(pid_t pid, dev_t dev, ino_t ino,
                                                 const std::string& commandLine) {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(pid);
  // With no record there is nothing to mark, so the process is not refused here and state goes on
  // saying Settled.
  if (it == processes_.end()) return std::nullopt;
  Process& p = it->second;
  const auto same = [&](const Image& image) {
    return image.program.dev == dev && image.program.ino == ino && image.commandLine == commandLine;
  };
  // Oldest first, so of two equal images the older approval is taken. With A, B and C approved and
  // B running, i is 1: owed grows by 1, A and B are erased, and C still awaits its check.
  for (std::size_t i = 0; i < p.approved.size(); ++i) {
    if (!same(p.approved[i].image)) continue;
    // Approvals older than the match were execs the kernel failed, or execs whose notices
    // come after this one and whose images were replaced by this very one.
    p.owed += static_cast<unsigned>(i);
    // Moved out before the erase below, which destroys the element it comes from.
    p.verified = std::move(p.approved[i].image);
    p.approved.erase(p.approved.begin(), p.approved.begin() + static_cast<long>(i) + 1);
    return p.verified->program.path;
  }
  // The image verified last, found by a notice owed, or by one with no exec awaiting its check:
  // a report read again after lost ones were made up for by looking at the process itself.
  if (p.verified && same(*p.verified) && (p.owed > 0 || p.approved.empty())) {
    // With no approvals left a match is accepted even when owed is 0; the count is unsigned and
    // would wrap if lowered then.
    if (p.owed > 0) --p.owed;
    return p.verified->program.path;
  }
  // Lasts until forget drops the record. An image that was neither approved nor verified last ends
  // here.
  p.refused = true;
  return std::nullopt;
}

ExecApprovals::State ExecApprovals::state(pid_t pid) const {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(pid);
  if (it == processes_.end()) return State::Settled;
  // Tested before the approvals, so a refused process is never reported as merely Awaiting.
  if (it->second.refused) return State::Refused;
  return it->second.approved.empty() ? State::Settled : State::Awaiting;
}

bool ExecApprovals::hasThread(pid_t pid, pid_t thread) const {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(pid);
  if (it == processes_.end()) return false;
  const auto& approved = it->second.approved;
  return std::any_of(approved.begin(), approved.end(),
                     [&](const Approval& a) { return a.thread == thread; });
}

void ExecApprovals::settle(pid_t pid, pid_t thread) {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(pid);
  if (it == processes_.end()) return;
  auto& approved = it->second.approved;
  // The approvals of other threads keep their order, on which verify relies to tell older from
  // newer. The image verified last and the notices owed stay as they are.
  approved.erase(std::remove_if(approved.begin(), approved.end(),
                                [&](const Approval& a) { return a.thread == thread; }),
                 approved.end());
}

// The kernel reuses pids: a record left behind would pass its refusal and its approvals on to the
// next process with this number.
void ExecApprovals::forget(pid_t pid) {
  std::lock_guard lock(mutex_);
  processes_.erase(pid);
}

tl::expected<std::string, int> Call::string(int i, std::size_t max) {
  return stringAt(arg(i), max);
}

bool Call::proveIdentity(bool shownAlive) {
  if (lifeOf == nullptr) return true;
  // Cleared before the proof is made, so it is made at most once for a Call; with none owed the
  // answer is yes. A failure stays readable in identityStale.
  const ProcessFiles* files = std::exchange(lifeOf, nullptr);
  identityStale = !files->proveLife(process, lifeOwed, shownAlive);
  return !identityStale;
}

bool Call::proveAfterRead() {
  const bool owed = lifeOf != nullptr;
  // Reset by each read, because a proof says nothing about what is read after it. If a proof is
  // owed, the first read sets this to true and needs no valid(); the second finds none owed,
  // leaves it false, and valid() must vouch for the read.
  provenAfterReads = false;
  if (!proveIdentity()) return false;
  provenAfterReads = owed;
  return true;
}

tl::expected<std::string, int> Call::stringAt(std::uint64_t address, std::size_t max) {
  auto s = stringAtBeforeCheck(address, max);
  if (identityStale || (!provenAfterReads && !valid())) return tl::unexpected(ESRCH);
  return s;
}

tl::expected<std::string, int> Call::stringAtBeforeCheck(std::uint64_t address, std::size_t max) {
  auto s = memory.readString(address, max);
  if (!proveAfterRead()) return tl::unexpected(ESRCH);
  // Looked at only after the proof, so a caller that is gone gives ESRCH and not the read's own
  // error. EIO is folded into EFAULT; other errors pass unchanged.
  if (!s) return tl::unexpected(s.error() == EFAULT || s.error() == EIO ? EFAULT : s.error());
  return s;
}

tl::expected<void, int> Call::bytes(std::uint64_t address, void* out, std::size_t size) {
  auto r = memory.read(address, out, size);
  // The check comes before the result of the read, as for strings, but here any failed read
  // becomes EFAULT.
  if (!proveAfterRead() || (!provenAfterReads && !valid())) return tl::unexpected(ESRCH);
  if (!r) return tl::unexpected(EFAULT);
  return {};
}

UniqueFd Call::descriptor(int fd) {
  UniqueFd copy;
  if (keptPidfd >= 0) {
    copy = UniqueFd(static_cast<int>(syscall(SYS_pidfd_getfd, keptPidfd, fd, 0)));
  } else if (const UniqueFd thread(static_cast<int>(
                 syscall(SYS_pidfd_open, notif.pid, linux_abi::kPidfdThread)));
             thread) {
    copy = UniqueFd(static_cast<int>(syscall(SYS_pidfd_getfd, thread.get(), fd, 0)));
  } else {
    // Whatever made pidfd_open fail, the caller is told that the thread is gone.
    errno = ESRCH;
  }
  // Saved now because the proof below may make system calls of its own and overwrite it.
  const int error = errno;
  // Only a copy through the kept pidfd shows that the known process lives. A pidfd just opened
  // from the number could belong to a later process with the same pid.
  if (!proveIdentity(copy && keptPidfd >= 0)) {
    errno = ESRCH;
    return UniqueFd();
  }
  errno = error;
  return copy;
}

SyscallEvent Call::event(SyscallEventKind kind) const {
  SyscallEvent e;
  e.kind = kind;
  e.process = process;
  return e;
}

bool Call::mayReachProcess(pid_t target) const {
  auto snapshot = readProcess(target);
  if (!snapshot) return false;
  // The event names the caller as the process and the other one as the target. decide runs with
  // its default, so a slow yes also needs the notification to be still waiting.
  SyscallEvent e = event(SyscallEventKind::GetTask);
  e.target = std::move(*snapshot);
  return decide(e);
}

tl::expected<struct stat, int> statFd(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return tl::unexpected(errno);
  return st;
}

const char* eventKindName(SyscallEventKind kind) noexcept {
  // There is no default case, so a compiler that checks enum switches can point out a kind without
  // a name; a value outside the enum falls through to UNKNOWN.
  switch (kind) {
    case SyscallEventKind::Open:
      return "OPEN";
    case SyscallEventKind::Create:
      return "CREATE";
    case SyscallEventKind::Unlink:
      return "UNLINK";
    case SyscallEventKind::Rename:
      return "RENAME";
    case SyscallEventKind::Link:
      return "LINK";
    case SyscallEventKind::Truncate:
      return "TRUNCATE";
    case SyscallEventKind::SetMode:
      return "SETMODE";
    case SyscallEventKind::SetOwner:
      return "SETOWNER";
    case SyscallEventKind::SetFlags:
      return "SETFLAGS";
    case SyscallEventKind::Utimes:
      return "UTIMES";
    case SyscallEventKind::SetExtAttr:
      return "SETEXTATTR";
    case SyscallEventKind::DeleteExtAttr:
      return "DELETEEXTATTR";
    case SyscallEventKind::SetAcl:
      return "SETACL";
    case SyscallEventKind::GetExtAttr:
      return "GETEXTATTR";
    case SyscallEventKind::ListExtAttr:
      return "LISTEXTATTR";
    case SyscallEventKind::ReadDir:
      return "READDIR";
    case SyscallEventKind::Exec:
      return "EXEC";
    case SyscallEventKind::Signal:
      return "SIGNAL";
    case SyscallEventKind::ProcCheck:
      return "PROC_CHECK";
    case SyscallEventKind::GetTask:
      return "GET_TASK";
    case SyscallEventKind::GetTaskRead:
      return "GET_TASK_READ";
    case SyscallEventKind::Mount:
      return "MOUNT";
    case SyscallEventKind::Remount:
      return "REMOUNT";
    case SyscallEventKind::Chroot:
      return "CHROOT";
    case SyscallEventKind::KextLoad:
      return "KEXTLOAD";
    case SyscallEventKind::SetTime:
      return "SETTIME";
    case SyscallEventKind::UipcBind:
      return "UIPC_BIND";
    case SyscallEventKind::UipcConnect:
      return "UIPC_CONNECT";
    case SyscallEventKind::IoKitOpen:
      return "IOKIT_OPEN";
    case SyscallEventKind::KernelInterface:
      return "KERNEL_INTERFACE";
    case SyscallEventKind::NetworkFlow:
      return "NETWORK_FLOW";
  }
  return "UNKNOWN";
}

}  // namespace tarn::platform
