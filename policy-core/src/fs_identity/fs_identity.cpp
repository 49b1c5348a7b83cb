/*
 * Switches the calling thread to a user's identity for file access and back again.
 * ScopedFsIdentity::enter validates the request, saves what the thread has, then sets the groups,
 * the file-system gid and the file-system uid in that order; when a step fails, the thread is put
 * back before the error is returned. The destructor restores the saved values, uid first. Each
 * change is confirmed by reading the value back, and a restore that fails ends the process through
 * restore_failed.
 */
#include "fs_identity/fs_identity.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "logging/logging.h"

namespace tarn::policy {
namespace {

constexpr uid_t kInvalidUid = static_cast<uid_t>(-1);
constexpr gid_t kInvalidGid = static_cast<gid_t>(-1);

std::string errno_text(int error) { return std::generic_category().message(error); }

// The calling thread's supplementary groups (getgroups reads the thread's own credentials).
tl::expected<std::vector<gid_t>, int> thread_groups() {
  // The size is asked for first and the list fetched second, so the list can change in between.
  // Four rounds are tried before giving up with EAGAIN.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int count = ::getgroups(0, nullptr);
    if (count < 0) return tl::unexpected(errno);
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    if (got >= 0) {
      // The list may have become shorter since it was counted.
      groups.resize(static_cast<std::size_t>(got));
      return groups;
    }
    if (errno != EINVAL) return tl::unexpected(errno);  // EINVAL: the list grew meanwhile
  }
  return tl::unexpected(EAGAIN);
}

std::vector<gid_t> normalised(std::vector<gid_t> groups) {
  // std::unique drops only neighbouring repeats, hence the sort: 5, 3, 5 becomes 3, 5. The list is
  // taken by value, so the caller's order is kept.
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  return groups;
}

// Whether the groups hold the same set, order and repeats aside.
bool same_groups(const std::vector<gid_t>& a, const std::vector<gid_t>& b) {
  return normalised(a) == normalised(b);
}

// setgroups(2) for this thread only; 0 or the errno.
int set_thread_groups(const std::vector<gid_t>& groups) {
  if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return errno;
  // A call that reports success is still checked against the list read back; a different set gives
  // EPERM.
  auto now = thread_groups();
  if (!now) return now.error();
  return same_groups(*now, groups) ? 0 : EPERM;
}

// setfsuid(2) and setfsgid(2) report the previous value, never a failure: a second call with the
// same value shows whether the first took effect.
bool set_fsuid(uid_t uid) {
  ::syscall(SYS_setfsuid, uid);
  return static_cast<uid_t>(::syscall(SYS_setfsuid, uid)) == uid;
}

bool set_fsgid(gid_t gid) {
  ::syscall(SYS_setfsgid, gid);
  return static_cast<gid_t>(::syscall(SYS_setfsgid, gid)) == gid;
}

// An invalid id makes the calls change nothing and report the current value.
uid_t current_fsuid() { return static_cast<uid_t>(::syscall(SYS_setfsuid, kInvalidUid)); }
gid_t current_fsgid() { return static_cast<gid_t>(::syscall(SYS_setfsgid, kInvalidGid)); }

// Gives the error text, or nothing when the identity can be used. It runs before any change: an id
// of -1 would make the set calls leave the thread as it is.
std::optional<std::string> invalid(const FsIdentity& identity) {
  if (identity.uid == kInvalidUid) return "invalid owner identity: uid -1";
  if (identity.gid == kInvalidGid) return "invalid owner identity: gid -1";
  if (std::find(identity.groups.begin(), identity.groups.end(), kInvalidGid) !=
      identity.groups.end()) {
    return "invalid owner identity: group -1";
  }
  const long max_groups = ::sysconf(_SC_NGROUPS_MAX);
  // sysconf gives -1 when it knows no limit; the count is then left for the kernel to judge.
  if (max_groups > 0 && identity.groups.size() > static_cast<std::size_t>(max_groups)) {
    return fmt::format("invalid owner identity: {} groups, at most {} allowed",
                       identity.groups.size(), max_groups);
  }
  return std::nullopt;
}

std::string cannot_act_as(const FsIdentity& identity, std::string_view why) {
  return fmt::format("cannot act as uid {} gid {}: {}", identity.uid, identity.gid, why);
}

[[noreturn]] void restore_failed(std::string_view what) {
  TARN_LOG(Error, fmt::format("cannot restore the thread's file-system identity: {}", what));
  std::abort();
}

}  // namespace

FsIdentity FsIdentity::current() {
  // These are the effective ids, not the file-system ones. Inside a scope they stay as they were,
  // while the groups read below are those the scope has set.
  FsIdentity identity{::geteuid(), ::getegid(), {}};
  if (auto groups = thread_groups()) identity.groups = std::move(*groups);
  return identity;
}

tl::expected<ScopedFsIdentity, std::string> ScopedFsIdentity::enter(
    const std::optional<FsIdentity>& identity) {
  // A scope with nothing saved does nothing when it ends.
  if (!identity) return ScopedFsIdentity();
  if (auto error = invalid(*identity)) return tl::unexpected(std::move(*error));

  // A scope leaves the effective uid alone, so a nested enter still sees 0 here.
  if (::geteuid() != 0) {
    // Without root nothing can be switched; the own identity needs no switch.
    const FsIdentity own = FsIdentity::current();
    if (identity->uid == own.uid && identity->gid == own.gid &&
        same_groups(identity->groups, own.groups)) {
      return ScopedFsIdentity();
    }
    return tl::unexpected(cannot_act_as(*identity, "the process is not root"));
  }

  auto groups = thread_groups();
  if (!groups) return tl::unexpected(cannot_act_as(*identity, errno_text(groups.error())));
  // Taken before the first change. In a nested scope these are the outer scope's values, not
  // root's, so ending the inner scope returns to the outer identity.
  Saved saved{current_fsuid(), current_fsgid(), std::move(*groups), std::this_thread::get_id()};

  if (int error = set_thread_groups(identity->groups); error != 0) {
    // Needed even though the first step failed: the groups may have been set and only the check
    // afterwards gone wrong.
    if (set_thread_groups(saved.groups) != 0) restore_failed("groups");
    return tl::unexpected(cannot_act_as(*identity, errno_text(error)));
  }
  if (!set_fsgid(identity->gid)) {
    if (set_thread_groups(saved.groups) != 0) restore_failed("groups");
    return tl::unexpected(cannot_act_as(*identity, "the file-system gid did not change"));
  }
  if (!set_fsuid(identity->uid)) {
    // Both earlier steps are undone, the latest first; the uid itself did not change.
    if (!set_fsgid(saved.fsgid) || set_thread_groups(saved.groups) != 0) {
      restore_failed("gid and groups");
    }
    return tl::unexpected(cannot_act_as(*identity, "the file-system uid did not change"));
  }
  return ScopedFsIdentity(std::move(saved));
}

ScopedFsIdentity::ScopedFsIdentity(ScopedFsIdentity&& other) noexcept
    : saved_(std::move(other.saved_)) {
  // A moved-from optional still holds a value. Without the reset the source's destructor would
  // restore the identity while the new scope is still in use.
  other.saved_.reset();
}

ScopedFsIdentity::~ScopedFsIdentity() {
  if (!saved_) return;
  // Restoring here would change the wrong thread and leave the one that entered under the user's
  // identity.
  if (saved_->thread != std::this_thread::get_id()) restore_failed("ended on another thread");
  // The uid first: back at root, the file-system capabilities return.
  if (!set_fsuid(saved_->fsuid)) restore_failed("uid");
  if (!set_fsgid(saved_->fsgid)) restore_failed("gid");
  if (set_thread_groups(saved_->groups) != 0) restore_failed("groups");
}

}  // namespace tarn::policy
