#include "es/linux/CredentialScope.h"

#include <errno.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace tarn::platform {
namespace {

struct Caps {
  __user_cap_data_struct data[2];
};

bool getCaps(Caps& caps) noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, caps.data) == 0;
}

bool setCaps(const Caps& caps) noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &header, caps.data) == 0;
}

// Effective set = permitted set: what the daemon thread may raise again.
bool raiseAll() noexcept {
  Caps caps{};
  if (!getCaps(caps)) return false;
  caps.data[0].effective = caps.data[0].permitted;
  caps.data[1].effective = caps.data[1].permitted;
  return setCaps(caps);
}

// Sets the effective capabilities (within the permitted ones) unless they already are.
bool setEffective(std::uint32_t low, std::uint32_t high, bool withinPermitted = true) noexcept {
  Caps caps{};
  if (!getCaps(caps)) return false;
  if (withinPermitted) {
    low &= caps.data[0].permitted;
    high &= caps.data[1].permitted;
  }
  if (caps.data[0].effective == low && caps.data[1].effective == high) return true;
  caps.data[0].effective = low;
  caps.data[1].effective = high;
  return setCaps(caps);
}

long rawSetgroups(const std::vector<gid_t>& groups) noexcept {
  return syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
}

uid_t currentFsuid() noexcept { return static_cast<uid_t>(syscall(SYS_setfsuid, -1)); }
gid_t currentFsgid() noexcept { return static_cast<gid_t>(syscall(SYS_setfsgid, -1)); }

// The daemon's own identity, taken by each worker before its first switch.
thread_local bool tSaved = false;
thread_local Caps tCaps;
thread_local uid_t tRuid, tEuid;
thread_local gid_t tRgid, tEgid;
thread_local std::vector<gid_t> tGroups;

// The scope the thread acts in now, if any.
thread_local CredentialScope* tActive = nullptr;

// The thread's umask while it owns its file-system attributes (prepareWorkerThread), so that an
// umask equal to the process's costs no call; absent on threads that share them.
thread_local std::optional<mode_t> tUmask;

// Whether the kernel's own fix-up of capabilities on a change of euid holds for this thread:
// from euid 0 to another it clears the effective set, back to 0 it makes the permitted set
// effective. A secure bit turns that off; then every switch sets them itself.
thread_local bool tSetuidFixup = true;

void saveOnce() noexcept {
  if (tSaved) return;
  getCaps(tCaps);
  tRuid = getuid();
  tEuid = geteuid();
  tRgid = getgid();
  tEgid = getegid();
  int n = getgroups(0, nullptr);
  tGroups.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (n > 0) getgroups(n, tGroups.data());
  const int bits = prctl(PR_GET_SECUREBITS);
  tSetuidFixup = bits >= 0 && (bits & SECBIT_NO_SETUID_FIXUP) == 0;
  tSaved = true;
}

// Sets the thread's umask; returns the one it replaces.
mode_t swapUmask(mode_t mask) noexcept {
  if (tUmask) {
    const mode_t old = *tUmask;
    if (old != mask) umask(mask);
    tUmask = mask;
    return old;
  }
  return umask(mask);
}

}  // namespace

bool actingForProcess() noexcept { return tActive != nullptr; }

int addCapabilitiesWhileActing(std::uint64_t extra) noexcept {
  // The daemon's own identity, or a process's that is the daemon's, has them all.
  if (tActive == nullptr || tActive->sameAsDaemon_) return 0;
  Caps caps{};
  if (!getCaps(caps)) return errno;
  const std::uint64_t now = caps.data[0].effective | (std::uint64_t{caps.data[1].effective} << 32);
  const std::uint64_t wanted = now | extra;
  if (!setEffective(static_cast<std::uint32_t>(wanted), static_cast<std::uint32_t>(wanted >> 32))) {
    return errno != 0 ? errno : EPERM;
  }
  return 0;
}

int prepareWorkerThread() noexcept {
  if (unshare(CLONE_FS) != 0) return errno;
  const mode_t mask = umask(022);
  umask(mask);
  tUmask = mask;
  return 0;
}

CredentialScope::CredentialScope(const ProcessSnapshot& process, Creates creates) noexcept
    : process_(process), creates_(creates) {
  enter();
}

CredentialScope::~CredentialScope() {
  restore();
  if (tActive == this) tActive = nullptr;
}

// Every change of the thread's ids or groups gives it a new credential set, by far the dearest
// step here: none is made that would change nothing, and none is read back that the kernel
// guarantees. setresgid and setresuid set the file-system ids to the effective ones, so those
// need a call of their own only when they differ; from euid 0 to another, setresuid clears the
// effective capabilities, and back to 0 makes the permitted ones effective.
void CredentialScope::enter() noexcept {
  saveOnce();
  error_ = 0;
  const ProcessSnapshot& p = process_;
  auto fail = [this]() {
    error_ = errno != 0 ? errno : EPERM;
    restore();
  };
  errno = 0;
  groupsChanged_ = !std::equal(p.groups.begin(), p.groups.end(), tGroups.begin(), tGroups.end());
  // A process with the daemon's own ids, groups and capabilities (a session of root's) needs no
  // change of credentials at all, from the daemon's identity: each would only make a new set.
  const std::uint64_t daemonCaps =
      tCaps.data[0].effective | (std::uint64_t{tCaps.data[1].effective} << 32);
  sameAsDaemon_ = tActive == nullptr && !groupsChanged_ && p.egid == tEgid && p.fsgid == p.egid &&
                  p.euid == tEuid && p.fsuid == p.euid && capabilitiesActedWith(p) == daemonCaps;
  if (sameAsDaemon_) {
    takeUmask();
    stage_ = 4;
    tActive = this;
    return;
  }
  if (groupsChanged_) {
    std::vector<gid_t> groups(p.groups.begin(), p.groups.end());
    if (rawSetgroups(groups) != 0) return fail();
  }
  stage_ = 1;
  // The real ids stay the daemon's: a thread whose real uid is the process's user would take
  // that user's signals (SIGKILL to the worker ends the daemon).
  if (syscall(SYS_setresgid, -1, p.egid, -1) != 0) return fail();
  stage_ = 2;
  if (p.fsgid != p.egid) {
    syscall(SYS_setfsgid, p.fsgid);
    if (currentFsgid() != p.fsgid) return fail();
  }
  // The saved uid stays the daemon's, so the thread keeps its permitted capabilities and can
  // come back.
  if (syscall(SYS_setresuid, -1, p.euid, -1) != 0) return fail();
  stage_ = 3;
  // (From the daemon's own identity only: a scope nested in another starts from the process's.)
  bool capsCleared = tSetuidFixup && tActive == nullptr && tEuid == 0 && p.euid != 0;
  if (p.fsuid != p.euid) {
    // An fsuid that is none of the thread's other ids takes a capability.
    if (!raiseAll()) return fail();
    capsCleared = false;
    syscall(SYS_setfsuid, p.fsuid);
    if (currentFsuid() != p.fsuid) return fail();
  }
  takeUmask();
  stage_ = 4;
  const std::uint64_t caps = capabilitiesActedWith(p);
  if (!(caps == 0 && capsCleared) &&
      !setEffective(static_cast<std::uint32_t>(caps), static_cast<std::uint32_t>(caps >> 32))) {
    return fail();
  }
  tActive = this;
}

void CredentialScope::restore() noexcept {
  if (stage_ == 0) return;
  if (sameAsDaemon_) {
    giveUmaskBack();
    stage_ = 0;
    sameAsDaemon_ = false;
    return;
  }
  // Failing to come back would leave a worker with a session process's identity: stop. The
  // saved ids are the daemon's, so each step back needs no capability; back to euid 0 the
  // kernel makes the permitted capabilities effective again, and the fsuid follows the euid.
  bool ok = true;
  if (stage_ >= 3) {
    ok = syscall(SYS_setresuid, tRuid, tEuid, -1) == 0;
    const bool capsRaised = tSetuidFixup && tEuid == 0 && process_.euid != 0 &&
                            process_.fsuid == process_.euid &&
                            tCaps.data[0].effective == tCaps.data[0].permitted &&
                            tCaps.data[1].effective == tCaps.data[1].permitted;
    if (ok && !capsRaised)
      ok = setEffective(tCaps.data[0].effective, tCaps.data[1].effective, false);
  }
  if (stage_ >= 4) giveUmaskBack();
  if (stage_ >= 2) ok = ok && syscall(SYS_setresgid, tRgid, tEgid, -1) == 0;
  if (groupsChanged_) ok = ok && rawSetgroups(tGroups) == 0;
  if (!ok) std::abort();
  stage_ = 0;
  groupsChanged_ = false;
}

void CredentialScope::takeUmask() noexcept {
  umaskTaken_ = creates_ == Creates::Files;
  if (umaskTaken_) savedUmask_ = swapUmask(static_cast<mode_t>(process_.umask & 0777));
}

void CredentialScope::giveUmaskBack() noexcept {
  if (umaskTaken_) swapUmask(static_cast<mode_t>(savedUmask_));
  umaskTaken_ = false;
}

DaemonIdentity::DaemonIdentity() noexcept : paused_(tActive) {
  if (paused_ == nullptr) return;
  paused_->restore();
  tActive = nullptr;
}

// A scope not resumed stays the daemon's until it ends.
DaemonIdentity::~DaemonIdentity() = default;

bool DaemonIdentity::resume() noexcept {
  CredentialScope* scope = std::exchange(paused_, nullptr);
  if (scope == nullptr) return true;
  scope->enter();
  return scope->error_ == 0;
}

}  // namespace tarn::platform
