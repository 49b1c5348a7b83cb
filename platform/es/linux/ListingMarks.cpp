/*
 * Keeps, for each pid, a short vector of open files whose directory listing is still going on. A
 * call takes its copy out and, if the listing goes on, hands a copy back with hold, which appends
 * it, so the front is the one held longest ago. Copies dropped by hold, sweep and forget move to a
 * local vector declared before the lock, so they are closed after the mutex is released.
 */
#include "es/linux/ListingMarks.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tarn::platform {

UniqueFd ListingMarks::take(Process process, int fd) {
  std::lock_guard lock(mutex_);
  const auto it = processes_.find(process.pid);
  if (it == processes_.end()) return UniqueFd();
  auto& listings = it->second;
  const auto at = std::find_if(listings.begin(), listings.end(),
                               [fd](const Listing& l) { return l.fd == fd; });
  if (at == listings.end()) return UniqueFd();
  // With another start time the copy belongs to an earlier holder of the pid: it is dropped and
  // the caller gets an empty descriptor.
  UniqueFd file = at->start == process.start ? std::move(at->file) : UniqueFd();
  listings.erase(at);
  if (listings.empty()) processes_.erase(it);
  return file;
}

void ListingMarks::hold(Process process, int fd, UniqueFd file, Clock::time_point now) {
  // Must come before the lock below, since sweep locks the same non-recursive mutex.
  sweep(now);
  // Closed once the lock is let go.
  std::vector<Listing> ended;
  std::lock_guard lock(mutex_);
  auto& listings = processes_[process.pid];
  for (auto it = listings.begin(); it != listings.end();) {
    // An earlier holder of the pid listed nothing that goes on.
    if (it->fd == fd || it->start != process.start) {
      ended.push_back(std::move(*it));
      it = listings.erase(it);
    } else {
      ++it;
    }
  }
  // Removing one is enough, as each hold adds one: with 16 held, the front goes and the new
  // listing makes 16 again.
  if (listings.size() >= kPerProcess) {
    ended.push_back(std::move(listings.front()));
    listings.erase(listings.begin());
  }
  listings.push_back({fd, process.start, std::move(file), now});
}

void ListingMarks::sweep(Clock::time_point now) {
  const Clock::rep at = now.time_since_epoch().count();
  Clock::rep next = nextSweep_.load(std::memory_order_relaxed);
  if (at < next) return;
  const Clock::rep after = (now + std::chrono::seconds(1)).time_since_epoch().count();
  // Of several threads arriving together, one wins the exchange and sweeps; the others return.
  // Relaxed order is enough because mutex_ guards the map. For example, a sweep at 10.0 s keeps a
  // copy last used at 5.5 s (4.5 s idle), and the next, at 11.0 s or later, drops it.
  if (!nextSweep_.compare_exchange_strong(next, after, std::memory_order_relaxed)) return;
  std::vector<Listing> ended;
  std::lock_guard lock(mutex_);
  for (auto it = processes_.begin(); it != processes_.end();) {
    auto& listings = it->second;
    for (auto l = listings.begin(); l != listings.end();) {
      if (now - l->used >= kIdle) {
        ended.push_back(std::move(*l));
        l = listings.erase(l);
      } else {
        ++l;
      }
    }
    it = listings.empty() ? processes_.erase(it) : std::next(it);
  }
}

void ListingMarks::forget(pid_t pid) {
  std::vector<Listing> ended;
  std::lock_guard lock(mutex_);
  const auto it = processes_.find(pid);
  if (it == processes_.end()) return;
  // Moved out first, so that erase destroys only an emptied vector under the lock.
  ended = std::move(it->second);
  processes_.erase(it);
}

}  // namespace tarn::platform
