/*
 * Groups denials by policy path and hands each group to onBatchReady after a quiet spell.
 * addDenial appends under the lock, cancels the path's earlier timer and schedules a new one; when
 * that fires, flushBatch removes the group and passes it on.
 */
#include "TarnShared/NotificationBatcher.h"

#include <chrono>

namespace tarn {

NotificationBatcher::NotificationBatcher(double window, std::shared_ptr<TimerQueue> timerQueue)
    : batchWindow(window),
      timerQueue_(timerQueue ? std::move(timerQueue)
                             : std::make_shared<TimerQueue>("xyz.quorlin.tarn.batcher")) {}

void NotificationBatcher::addDenial(const Denial& denial, const std::string& sessionId,
                                    const std::string& policyPath) {
  std::lock_guard guard(lock_);
  auto& batch = pendingBatches_[policyPath];
  batch.denials.push_back(denial);
  batch.sessionIds.push_back(sessionId);
  batch.sessionId = sessionId;
  if (auto timer = batchTimers_.find(policyPath); timer != batchTimers_.end()) {
    timerQueue_->cancel(timer->second);
  }
  const auto delay =
      std::chrono::duration_cast<SteadyClock::Duration>(std::chrono::duration<double>(batchWindow));
  batchTimers_[policyPath] = timerQueue_->schedule(delay, [weak = weak_from_this(), policyPath] {
    if (auto self = weak.lock()) self->flushBatch(policyPath);
  });
}

void NotificationBatcher::flushBatch(const std::string& policyPath) {
  // The batch is moved out under the lock but delivered after it is released, because lock_ is not
  // recursive and a callback that calls addDenial would otherwise deadlock. A timer that finds no
  // batch delivers nothing.
  std::optional<PendingBatch> batch;
  {
    std::lock_guard guard(lock_);
    if (auto it = pendingBatches_.find(policyPath); it != pendingBatches_.end()) {
      batch = std::move(it->second);
      pendingBatches_.erase(it);
    }
    batchTimers_.erase(policyPath);
  }
  if (batch && !batch->denials.empty() && onBatchReady) {
    onBatchReady(std::move(batch->denials), std::move(batch->sessionId), policyPath,
                 std::move(batch->sessionIds));
  }
}

}  // namespace tarn
