/*
 * Lookup and storage run under one mutex, and find hands back a copy that stays valid after the
 * lock is gone. Entries expire when they are looked up, not by a timer.
 */
#include "FlowVerdictCache.h"

#include <functional>

namespace tarn::daemon {

std::size_t FlowVerdictCache::KeyHash::operator()(const Key& key) const noexcept {
  const std::size_t h =
      std::hash<std::string>{}(key.session) * 31 + std::hash<std::string>{}(key.address);
  // Doubling the port leaves the lowest bit for the direction: port 443 adds 886, or 887 when
  // inbound.
  return h * 131 + key.port * 2 + (key.inbound ? 1 : 0);
}

std::optional<FlowVerdictCache::Entry> FlowVerdictCache::find(const Key& key,
                                                              std::uint64_t policyGeneration,
                                                              Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // A `now` equal to `until` is already too late.
  if (it->second.policyGeneration != policyGeneration || now >= it->second.until) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void FlowVerdictCache::remember(Key key, Entry entry) {
  std::lock_guard lock(mutex_);
  // Replacing a held key does not grow the map, so it clears nothing; a 4097th key is left alone
  // in the cache.
  if (entries_.size() >= kMaxEntries && !entries_.contains(key)) entries_.clear();
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

std::size_t FlowVerdictCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tarn::daemon
