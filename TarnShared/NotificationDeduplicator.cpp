/*
 * Remembers when each combination of policy path, denial type and target was last let through, and
 * answers whether a new denial is due. Queries and the periodic purge share one map under lock_
 * and read the same timer queue clock. The purge reschedules itself until it is stopped or
 * replaced.
 */
#include "TarnShared/NotificationDeduplicator.h"

#include <chrono>
#include <vector>

namespace tarn {
namespace {

SteadyClock::Duration seconds(double s) {
  return std::chrono::duration_cast<SteadyClock::Duration>(std::chrono::duration<double>(s));
}

}  // namespace

NotificationDeduplicator::NotificationDeduplicator(double window,
                                                   std::shared_ptr<TimerQueue> timerQueue)
    : dedupeWindow(window),
      timerQueue_(timerQueue ? std::move(timerQueue)
                             : std::make_shared<TimerQueue>("xyz.quorlin.tarn.deduplicator")) {}

NotificationDeduplicator::~NotificationDeduplicator() = default;

bool NotificationDeduplicator::shouldNotify(const Denial& denial, const std::string& policyPath) {
  DenialKey key{policyPath, denial.typeString(), denial.target()};
  std::lock_guard guard(lock_);
  const auto now = timerQueue_->clock().now();
  auto it = recentDenials_.find(key);
  // With a window of 5 s and an entry at 0 s, a repetition at 4.9 s is suppressed; one at 5 s
  // passes and becomes the new reference time.
  if (it != recentDenials_.end() && now - it->second < seconds(dedupeWindow)) return false;
  recentDenials_[std::move(key)] = now;
  return true;
}

void NotificationDeduplicator::startCleanupTimer() {
  std::lock_guard guard(lock_);
  if (cleanupTimer_) timerQueue_->cancel(*cleanupTimer_);
  // A tick already waiting for lock_ can outlive the cancel; the new generation makes it return
  // without purging or rescheduling.
  ++cleanupGeneration_;
  scheduleCleanup();
}

void NotificationDeduplicator::stopCleanupTimer() {
  std::lock_guard guard(lock_);
  if (cleanupTimer_) timerQueue_->cancel(*cleanupTimer_);
  cleanupTimer_.reset();
  ++cleanupGeneration_;
}

std::size_t NotificationDeduplicator::entryCount() {
  std::lock_guard guard(lock_);
  return recentDenials_.size();
}

// Under lock_.
void NotificationDeduplicator::scheduleCleanup() {
  cleanupTimer_ = timerQueue_->schedule(seconds(kCleanupInterval),
                                        [weak = weak_from_this(), generation = cleanupGeneration_] {
                                          if (auto self = weak.lock()) self->cleanup(generation);
                                        });
}

void NotificationDeduplicator::cleanup(std::uint64_t generation) {
  std::lock_guard guard(lock_);
  if (generation != cleanupGeneration_) return;  // stopped or restarted meanwhile
  const auto now = timerQueue_->clock().now();
  // Twice the window exceeds what shouldNotify compares against, so dropping such entries never
  // changes its answer.
  const auto limit = seconds(2 * dedupeWindow);
  std::erase_if(recentDenials_, [&](const auto& entry) { return now - entry.second >= limit; });
  scheduleCleanup();
}

}  // namespace tarn
