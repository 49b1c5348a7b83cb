/*
 * Declares the event counter; its single lock covers the counts and the window start, so record
 * may be called from several threads.
 */
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "log/Log.h"

namespace tarn::daemon {

// Rate of authorisation traffic, reported once per window of at least five seconds.
class AuthMetrics {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::duration<double> kReportInterval{5.0};

  // The clock can be replaced, which lets a caller move through a window without waiting.
  explicit AuthMetrics(platform::Logger log, std::function<Clock::time_point()> now = Clock::now);

  void record(pid_t pid, bool monitored);

 private:
  platform::Logger log_;
  // Must stay declared above lastReportTime_, whose initial value comes from calling it.
  std::function<Clock::time_point()> now_;
  std::mutex lock_;
  std::unordered_map<pid_t, std::int64_t> eventCounts_;
  std::int64_t totalEvents_ = 0;
  std::int64_t monitoredEvents_ = 0;
  std::int64_t unmutedUnmonitoredEvents_ = 0;
  Clock::time_point lastReportTime_;
};

}  // namespace tarn::daemon
