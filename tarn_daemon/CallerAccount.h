#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tarn::daemon {

// The account a peer runs as, from the password and group databases: what a session's files
// are read and written with.
struct CallerAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string user;
  std::string home;
};

tl::expected<CallerAccount, std::string> lookupCallerAccount(uid_t uid);

// Runs `work` on a thread of its own whose file-system identity (fsuid, fsgid, supplementary
// groups) is the account's, so every file it opens, reads or creates is checked against the
// account's rights and never root's. Fails when the identity cannot be taken.
tl::expected<void, std::string> runWithFileSystemIdentity(const CallerAccount& account,
                                                          const std::function<void()>& work);

// Home directories compare without trailing slashes.
bool sameHome(std::string_view given, std::string_view account);

}  // namespace tarn::daemon
