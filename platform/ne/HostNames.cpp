/*
 * Joins the hosts file, the name servers and the DNS capture into one lookup. Each find first
 * takes in what has changed in its sources and only then asks the map, so the epoch it returns
 * covers those changes.
 */
#include "ne/HostNames.h"

#include <sys/eventfd.h>

#include <algorithm>

namespace tarn::platform::ne {

// The log is copied before it is moved into capture_, which is declared last and so is built after
// the map and servers it is given, and destroyed before them.
HostNames::HostNames(Sources sources, Logger log)
    : log_(log),
      hosts_(std::move(sources.hostsFile)),
      servers_(
          {std::move(sources.resolverConfiguration), std::move(sources.localResolverUpstreams)}),
      capture_(map_, servers_, std::move(log)) {}

void HostNames::start() {
  if (auto started = capture_.start(); !started) {
    log_.error("DNS answers are not read, only the hosts file names addresses: " + started.error());
  }
}

void HostNames::stop() { capture_.stop(); }

std::optional<HostNameMap::Found> HostNames::find(std::string_view address, Basis* basis) {
  const auto now = HostNameMap::Clock::now();
  if (auto text = hosts_.changedText(now)) map_.setStaticNames(readHostsEntries(*text));
  capture_.catchUp();
  std::uint64_t epoch = 0;
  auto found = map_.find(address, now, &epoch);
  if (basis != nullptr) {
    basis->epoch = epoch;
    // Set even when no name was found, since a changed hosts file could supply one. With the next
    // look in 1 second and an answer ending in 300, the result stands for 1 second.
    basis->until = hosts_.nextLook();
    if (found) basis->until = std::min(basis->until, found->expiry);
  }
  return found;
}

std::optional<HostNames::Watch> HostNames::watch() const {
  Watch watch{map_.epochFile(), capture_.queueWatch()};
  if (!watch.epoch) return std::nullopt;
  // Nothing captured: an event nobody signals stands for an empty queue.
  if (!watch.queue) watch.queue = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!watch.queue) return std::nullopt;
  return watch;
}

}  // namespace tarn::platform::ne
