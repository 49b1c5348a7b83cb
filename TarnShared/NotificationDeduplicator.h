#pragma once

// Suppresses a denial that repeats one notified less than `dedupeWindow` seconds ago for the
// same policy path (same type and target; the process name does not count). Times are read from
// a steady clock. Hold it in a shared_ptr: the purge timer refers to it weakly.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "TarnShared/Denial.h"
#include "TarnShared/TimerQueue.h"

namespace tarn {

class NotificationDeduplicator : public std::enable_shared_from_this<NotificationDeduplicator> {
 public:
  static constexpr double kCleanupInterval = 10.0;  // seconds between purges

  // `timerQueue`: its clock gives the times and the purge runs on it; by default a queue of its
  // own labelled "xyz.quorlin.tarn.deduplicator".
  explicit NotificationDeduplicator(double dedupeWindow,
                                    std::shared_ptr<TimerQueue> timerQueue = {});
  ~NotificationDeduplicator();

  const double dedupeWindow;

  // True (and recorded) when the denial is to be notified; false for a repetition within the
  // window, which does not extend it. Any thread.
  bool shouldNotify(const Denial& denial, const std::string& policyPath);

  // Purges entries two windows old every kCleanupInterval seconds; a second start replaces the
  // first timer (which is stopped).
  void startCleanupTimer();
  void stopCleanupTimer();

  // Entries held; for tests and diagnostics.
  std::size_t entryCount();

 private:
  void cleanup(std::uint64_t generation);
  void scheduleCleanup();

  std::mutex lock_;  // guards the fields below
  std::unordered_map<DenialKey, SteadyClock::TimePoint, DenialKeyHash> recentDenials_;
  std::optional<TimerQueue::WorkItem> cleanupTimer_;
  std::uint64_t cleanupGeneration_ = 0;  // a tick of an earlier timer does nothing
  std::shared_ptr<TimerQueue> timerQueue_;
};

}  // namespace tarn
