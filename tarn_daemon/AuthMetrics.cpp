/*
 * Counts authorisation events under one lock and logs a summary from inside record once the window
 * has run out. There is no timer, so a quiet period simply lengthens the window until the next
 * event.
 */
#include "AuthMetrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace tarn::daemon {

// The first window starts at construction. Reading now_ here relies on it being declared before
// lastReportTime_.
AuthMetrics::AuthMetrics(platform::Logger log, std::function<Clock::time_point()> now)
    : log_(std::move(log)), now_(std::move(now)), lastReportTime_(now_()) {}

void AuthMetrics::record(pid_t pid, bool monitored) {
  std::lock_guard lock(lock_);
  ++totalEvents_;
  ++eventCounts_[pid];
  ++(monitored ? monitoredEvents_ : unmutedUnmonitoredEvents_);

  const auto now = now_();
  const std::chrono::duration<double> elapsed = now - lastReportTime_;
  if (elapsed < kReportInterval) return;

  std::vector<std::pair<pid_t, std::int64_t>> top(eventCounts_.begin(), eventCounts_.end());
  std::stable_sort(top.begin(), top.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (top.size() > 5) top.resize(5);
  std::string topText;
  for (const auto& [topPid, count] : top) {
    if (!topText.empty()) topText += ", ";
    topText += fmt::format("pid {}: {}", topPid, count);
  }
  // The rate uses the real window length: 100 events over 8 seconds give 12.5. The early return
  // above rules out a division by zero.
  log_.info(fmt::format(
      "AUTH metrics: {:.1f} events/sec, total={}, monitored={}, unmonitored={}. Top: {}",
      static_cast<double>(totalEvents_) / elapsed.count(), totalEvents_, monitoredEvents_,
      unmutedUnmonitoredEvents_, topText));

  totalEvents_ = monitoredEvents_ = unmutedUnmonitoredEvents_ = 0;
  eventCounts_.clear();
  lastReportTime_ = now;
}

}  // namespace tarn::daemon
