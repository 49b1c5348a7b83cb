#pragma once

// Gathers the denials of one policy that arrive in quick succession and hands them over as one
// batch once `batchWindow` seconds pass without another for that policy path. Hand-overs run on
// the batcher's serial timer queue, one at a time, outside its mutex. Hold it in a shared_ptr:
// scheduled hand-overs refer to it weakly and do nothing once it is gone.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TarnShared/Denial.h"
#include "TarnShared/TimerQueue.h"

namespace tarn {

class NotificationBatcher : public std::enable_shared_from_this<NotificationBatcher> {
 public:
  // `sessionId`: the session of the batch's latest denial; `sessionIds`: the session of each
  // denial, in order (sessions of one policy share a batch).
  using BatchReady =
      std::function<void(std::vector<Denial> denials, std::string sessionId, std::string policyPath,
                         std::vector<std::string> sessionIds)>;

  // `timerQueue`: where hand-overs run (tests pass one on a manual clock); by default a queue of
  // its own labelled "xyz.quorlin.tarn.batcher".
  explicit NotificationBatcher(double batchWindow, std::shared_ptr<TimerQueue> timerQueue = {});

  const double batchWindow;
  // Set once by the owner before denials arrive; a batch handed over while it is unset is dropped.
  BatchReady onBatchReady;

  // Adds the denial to its policy path's batch and restarts that path's hand-over. Any thread.
  void addDenial(const Denial& denial, const std::string& sessionId, const std::string& policyPath);

 private:
  struct PendingBatch {
    std::string sessionId;  // of the batch's latest denial
    std::vector<Denial> denials;
    std::vector<std::string> sessionIds;  // of each denial
  };
  void flushBatch(const std::string& policyPath);

  std::mutex lock_;  // guards the two maps
  std::map<std::string, PendingBatch> pendingBatches_;
  std::map<std::string, TimerQueue::WorkItem> batchTimers_;
  std::shared_ptr<TimerQueue> timerQueue_;
};

}  // namespace tarn
