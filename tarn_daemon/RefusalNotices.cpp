/*
 * Limits repeated notices per pair of session and reason: the first is told at once, later ones
 * are counted until kInterval has passed, and the next one told reports that count.
 */
#include "RefusalNotices.h"

#include <algorithm>

namespace tarn::daemon {

std::optional<std::size_t> RefusalNotices::admit(const std::string& session, std::string_view why,
                                                 Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto key = std::make_pair(session, std::string(why));
  if (auto it = kinds_.find(key); it != kinds_.end()) {
    // Suppressed refusals leave `told` unchanged, so a steady stream can't postpone the next
    // notice: refusals at 0, 0.3, 0.6 and 1.0 s give 0, nothing, nothing and 2.
    if (now - it->second.told < kInterval) {
      ++it->second.untold;
      return std::nullopt;
    }
    it->second.told = now;
    return std::exchange(it->second.untold, 0);
  }
  if (kinds_.size() >= kMaxKinds) {
    // Kinds not told for a while have nothing waiting that matters; the oldest one goes.
    auto oldest = std::min_element(kinds_.begin(), kinds_.end(), [](const auto& a, const auto& b) {
      return a.second.told < b.second.told;
    });
    kinds_.erase(oldest);
  }
  kinds_.emplace(std::move(key), Kind{now, 0});
  return 0;
}

}  // namespace tarn::daemon
