#include "ne/HostNames.h"

namespace tarn::platform::ne {

HostNames::HostNames(Sources sources, Logger log)
    : log_(log),
      hosts_(std::move(sources.hostsFile)),
      capture_(map_, std::move(sources.resolverConfiguration), std::move(log)) {}

void HostNames::start() {
  if (auto started = capture_.start(); !started) {
    log_.error("DNS answers are not read, only the hosts file names addresses: " + started.error());
  }
}

void HostNames::stop() { capture_.stop(); }

std::optional<HostNameMap::Found> HostNames::find(std::string_view address) {
  const auto now = HostNameMap::Clock::now();
  if (auto text = hosts_.changedText(now)) map_.setStaticNames(readHostsEntries(*text));
  capture_.catchUp();
  return map_.find(address, now);
}

}  // namespace tarn::platform::ne
