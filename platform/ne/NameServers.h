#pragma once

// The machine's configured name servers: those of the resolver configuration, and those a local
// resolver on this host forwards to. Lookups to them pass unjudged and their answers name
// addresses; port 53 of any other host is a port like any other.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ne/SystemNameFiles.h"

namespace tarn::platform::ne {

class NameServers {
 public:
  struct Sources {
    std::string resolverConfiguration = "/etc/resolv.conf";
    // The servers systemd-resolved forwards to (its stub, 127.0.0.53, is what the resolver
    // configuration names).
    std::string localResolverUpstreams = "/run/systemd/resolve/resolv.conf";
  };

  explicit NameServers(Sources sources);

  // The addresses in their standard textual form, re-read when a source changed (looked at no
  // more than once a second). With no name server configured the resolver asks the local host.
  std::vector<std::string> current();
  bool contains(std::string_view address);

 private:
  WatchedFile resolvers_;
  WatchedFile upstreams_;
  std::mutex mutex_;  // guards the fields below
  std::vector<std::string> configured_;
  std::vector<std::string> forwarded_;
};

}  // namespace tarn::platform::ne
