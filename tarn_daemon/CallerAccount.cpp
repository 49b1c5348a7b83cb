#include "CallerAccount.h"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

namespace tarn::daemon {

tl::expected<CallerAccount, std::string> lookupCallerAccount(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = 0;
  while ((rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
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
  while (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count) + 16);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<std::size_t>(count));
  account.groups = std::move(groups);
  return account;
}

tl::expected<void, std::string> runWithFileSystemIdentity(const CallerAccount& account,
                                                          const std::function<void()>& work) {
  std::string failure;
  std::thread worker([&] {
    // Raw system calls: they change this thread only (the C library's wrappers of setgroups
    // would change every thread of the daemon).
    if (::syscall(SYS_setgroups, account.groups.size(), account.groups.data()) != 0) {
      failure = "Cannot take the caller's groups";
      return;
    }
    ::syscall(SYS_setfsgid, account.gid);
    ::syscall(SYS_setfsuid, account.uid);
    const auto fsuid = static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
    const auto fsgid = static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1)));
    if (fsuid != account.uid || fsgid != account.gid) {
      failure = "Cannot take the caller's file-system identity";
      return;
    }
    work();
  });
  worker.join();
  if (!failure.empty()) return tl::unexpected(failure);
  return {};
}

bool sameHome(std::string_view given, std::string_view account) {
  const auto trim = [](std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return p;
  };
  return trim(given) == trim(account);
}

}  // namespace tarn::daemon
