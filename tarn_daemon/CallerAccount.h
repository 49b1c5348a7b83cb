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

// Home directories compare without trailing slashes.
bool sameHome(std::string_view given, std::string_view account);

}  // namespace tarn::daemon
