#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/Log.h"
#include "ne/DnsAnswerCapture.h"
#include "ne/HostNameMap.h"
#include "ne/NameServers.h"
#include "ne/SystemNameFiles.h"

namespace tarn::platform::ne {

// The host name of a flow's remote address, as the system provides it to a filter: the name
// that a DNS answer from the machine's name servers gave for the address while that answer is
// live, else the address's name in the hosts file.
class HostNames {
 public:
  struct Sources {
    std::string resolverConfiguration = "/etc/resolv.conf";
    std::string hostsFile = "/etc/hosts";
    std::string localResolverUpstreams = NameServers::Sources().localResolverUpstreams;
  };

  HostNames(Sources sources, Logger log);

  // Starts reading DNS answers; without them (no packet socket here) only the hosts file names
  // addresses, and the reason is logged.
  void start();
  void stop();

  // What a name found (or none) rests on: the map's epoch (HostNameMap::find), and until when
  // it stands without a new epoch (the name's answer ending, the next look at the hosts file).
  struct Basis {
    std::uint64_t epoch = 0;
    HostNameMap::Clock::time_point until = HostNameMap::Clock::time_point::max();
  };
  std::optional<HostNameMap::Found> find(std::string_view address, Basis* basis = nullptr);
  std::optional<std::string> nameFor(std::string_view address) {
    auto found = find(address);
    return found ? std::optional(std::move(found->name)) : std::nullopt;
  }

  HostNameMap& map() noexcept { return map_; }

  // Whether `address` is one of the machine's configured name servers.
  bool isNameServer(std::string_view address) { return servers_.contains(address); }

  // What another process needs to tell whether the names it was given still stand: the map's
  // epoch, and a descriptor readable while DNS answers wait to be taken in (one that never is,
  // while none are captured). Empty when the epoch cannot be shared.
  struct Watch {
    UniqueFd epoch;
    UniqueFd queue;
  };
  std::optional<Watch> watch() const;

 private:
  Logger log_;
  HostNameMap map_;
  WatchedFile hosts_;
  NameServers servers_;
  DnsAnswerCapture capture_;
};

}  // namespace tarn::platform::ne
