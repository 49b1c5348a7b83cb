#pragma once

#include <sys/types.h>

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

// The account of a peer for the files a call reads or writes on its behalf: its own account, or,
// when the user id has none, that id and group with no supplementary groups and the daemon's own
// home and user name.
CallerAccount accountOrDaemonDefaults(uid_t uid, gid_t gid);

// The account that owns a file, as accountOrDaemonDefaults; the daemon's own home and user when
// the file cannot be examined.
CallerAccount fileOwnerAccount(const std::string& path);

// Home directories compare without trailing slashes.
bool sameHome(std::string_view given, std::string_view account);

}  // namespace tarn::daemon
