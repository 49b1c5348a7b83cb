/*
 * Looks up the account behind a user id or a file's owner, and falls back to the daemon's own home
 * and name when there is no usable entry.
 */
#include "CallerAccount.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tarn::daemon {

tl::expected<CallerAccount, std::string> lookupCallerAccount(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit, so the size starts at 16384. ERANGE then doubles
  // it, at most six times from there, up to 1 MiB.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = 0;
  while ((rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // A return code of 0 with no entry found means the user id is unknown.
  if (rc != 0 || found == nullptr) {
    return tl::unexpected(fmt::format("No account for user id {}", uid));
  }
  CallerAccount account;
  account.uid = uid;
  account.gid = entry.pw_gid;
  account.user = entry.pw_name;
  account.home = entry.pw_dir;
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // A negative result means the list was too small. The extra 16 makes the retry larger even if
  // the count came back unchanged. With glibc, 40 groups lead to 56 slots, and the final resize
  // trims them to 40.
  while (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count) + 16);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<std::size_t>(count));
  account.groups = std::move(groups);
  return account;
}

namespace {

CallerAccount daemonDefaults(uid_t uid, gid_t gid) {
  CallerAccount account;
  account.uid = uid;
  account.gid = gid;
  // The given uid and gid are kept; only home and name come from the daemon's account, and groups
  // is not filled in.
  if (auto own = lookupCallerAccount(::geteuid())) {
    account.home = own->home;
    account.user = own->user;
  } else {
    account.home = "/";
    account.user = "root";
  }
  return account;
}

}  // namespace

CallerAccount accountOrDaemonDefaults(uid_t uid, gid_t gid) {
  // An entry with an empty home or name is treated like a missing one.
  if (auto account = lookupCallerAccount(uid);
      account && !account->home.empty() && !account->user.empty()) {
    return std::move(*account);
  }
  return daemonDefaults(uid, gid);
}

CallerAccount fileOwnerAccount(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so the owner is that of the target.
  if (::stat(path.c_str(), &st) != 0) return daemonDefaults(::geteuid(), ::getegid());
  return accountOrDaemonDefaults(st.st_uid, st.st_gid);
}

// Compares text only, ignoring trailing slashes: "/home/a//" matches "/home/a". A lone "/" is
// kept, so the root never shrinks to an empty string.
bool sameHome(std::string_view given, std::string_view account) {
  const auto trim = [](std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return p;
  };
  return trim(given) == trim(account);
}

}  // namespace tarn::daemon
