#include "es/linux/ListingMarks.h"

#include <algorithm>

namespace tarn::platform {

bool ListingMarks::continues(pid_t pid, const Place& place) const {
  if (place.offset == 0) return false;
  std::lock_guard lock(mutex_);
  const auto it = processes_.find(pid);
  if (it == processes_.end()) return false;
  return std::find(it->second.begin(), it->second.end(), place) != it->second.end();
}

void ListingMarks::leave(pid_t pid, int fd, dev_t dev, ino_t ino, std::optional<off_t> next) {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(pid);
  if (it == processes_.end()) {
    if (!next) return;
    it = processes_.emplace(pid, std::vector<Place>{}).first;
  }
  auto& places = it->second;
  // One listing per descriptor: a call on it ends whatever it listed before.
  std::erase_if(places, [fd](const Place& p) { return p.fd == fd; });
  if (next) {
    if (places.size() >= kPerProcess) places.erase(places.begin());
    places.push_back({fd, dev, ino, *next});
  }
  if (places.empty()) processes_.erase(it);
}

void ListingMarks::forget(pid_t pid) {
  std::lock_guard lock(mutex_);
  processes_.erase(pid);
}

}  // namespace tarn::platform
