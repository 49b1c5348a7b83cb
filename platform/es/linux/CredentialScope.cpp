#include "es/linux/CredentialScope.h"

#include <errno.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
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

bool setEffective(std::uint64_t effective) noexcept {
  Caps caps{};
  if (!getCaps(caps)) return false;
  caps.data[0].effective = static_cast<std::uint32_t>(effective) & caps.data[0].permitted;
  caps.data[1].effective = static_cast<std::uint32_t>(effective >> 32) & caps.data[1].permitted;
  return setCaps(caps);
}

long rawSetgroups(const std::vector<gid_t>& groups) noexcept {
  return syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
}

// The daemon's own identity, taken by each worker before its first switch.
thread_local bool tSaved = false;
thread_local Caps tCaps;
thread_local uid_t tRuid, tEuid;
thread_local gid_t tRgid, tEgid;
thread_local std::vector<gid_t> tGroups;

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
  tSaved = true;
}

}  // namespace

int prepareWorkerThread() noexcept { return unshare(CLONE_FS) == 0 ? 0 : errno; }

CredentialScope::CredentialScope(const ProcessSnapshot& p) noexcept {
  saveOnce();
  std::vector<gid_t> groups(p.groups.begin(), p.groups.end());
  auto fail = [this]() {
    error_ = errno != 0 ? errno : EPERM;
    restore();
  };
  errno = 0;
  if (rawSetgroups(groups) != 0) {
    fail();
    return;
  }
  stage_ = 1;
  if (syscall(SYS_setresgid, p.rgid, p.egid, -1) != 0) {
    fail();
    return;
  }
  syscall(SYS_setfsgid, p.fsgid);
  stage_ = 2;
  if (static_cast<gid_t>(syscall(SYS_setfsgid, -1)) != p.fsgid) {
    fail();
    return;
  }
  // The saved uid stays the daemon's, so the thread keeps its permitted capabilities and can
  // come back.
  if (syscall(SYS_setresuid, p.ruid, p.euid, -1) != 0) {
    fail();
    return;
  }
  stage_ = 3;
  if (!raiseAll()) {
    fail();
    return;
  }
  syscall(SYS_setfsuid, p.fsuid);
  if (static_cast<uid_t>(syscall(SYS_setfsuid, -1)) != p.fsuid) {
    fail();
    return;
  }
  savedUmask_ = umask(static_cast<mode_t>(p.umask & 0777));
  stage_ = 4;
  // Capabilities of a process inside its own user namespace mean nothing out here.
  if (!setEffective(p.initialUserNamespace ? p.effectiveCapabilities : 0)) {
    fail();
    return;
  }
}

CredentialScope::~CredentialScope() { restore(); }

void CredentialScope::restore() noexcept {
  if (stage_ == 0) return;
  // Failing to come back would leave a worker with a session process's identity: stop.
  bool ok = raiseAll();
  if (stage_ >= 3) {
    ok = ok && syscall(SYS_setresuid, tRuid, tEuid, -1) == 0;
    syscall(SYS_setfsuid, tEuid);
  }
  if (stage_ >= 4) umask(static_cast<mode_t>(savedUmask_));
  if (stage_ >= 2) {
    ok = ok && syscall(SYS_setresgid, tRgid, tEgid, -1) == 0;
    syscall(SYS_setfsgid, tEgid);
  }
  ok = ok && rawSetgroups(tGroups) == 0;
  ok = ok && setCaps(tCaps);
  if (!ok) std::abort();
  stage_ = 0;
}

}  // namespace tarn::platform
