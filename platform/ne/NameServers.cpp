/*
 * Merges two watched files into one list of server addresses, re-reading a file's servers only
 * when its text has changed and keeping the last list otherwise.
 */
#include "ne/NameServers.h"

#include <algorithm>

namespace tarn::platform::ne {

NameServers::NameServers(Sources sources)
    : resolvers_(std::move(sources.resolverConfiguration)),
      upstreams_(std::move(sources.localResolverUpstreams)) {}

std::vector<std::string> NameServers::current() {
  const auto now = WatchedFile::Clock::now();
  auto configured = resolvers_.changedText(now);
  auto forwarded = upstreams_.changedText(now);
  std::lock_guard lock(mutex_);
  if (configured) {
    configured_ = readNameservers(*configured);
    if (configured_.empty()) configured_ = {"127.0.0.1", "::1"};
  }
  if (forwarded) forwarded_ = readNameservers(*forwarded);
  std::vector<std::string> all = configured_;
  for (const auto& server : forwarded_) {
    // A server named in both files is listed once, in its configured place.
    if (std::find(all.begin(), all.end(), server) == all.end()) all.push_back(server);
  }
  return all;
}

bool NameServers::contains(std::string_view address) {
  // Compared in canonical form, so another spelling of the same IPv6 address still matches.
  const auto canonical = canonicalAddress(address);
  if (!canonical) return false;
  const auto all = current();
  return std::find(all.begin(), all.end(), *canonical) != all.end();
}

}  // namespace tarn::platform::ne
