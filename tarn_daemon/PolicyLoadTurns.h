#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

namespace tarn::daemon {

// Policy loads of one user run one at a time: a user who starts many at once waits for their own
// loads, and their memory and processors, not every other user's. Users do not wait for each
// other.
class PolicyLoadTurns {
 public:
  // Held while one load runs; the user's next waits until it is dropped.
  class Turn {
   public:
    Turn(PolicyLoadTurns& turns, uid_t uid) : turns_(&turns), uid_(uid) {}
    Turn(Turn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)), uid_(other.uid_) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (turns_ != nullptr) turns_->release(uid_);
    }

   private:
    PolicyLoadTurns* turns_;
    uid_t uid_;
  };

  // Waits until no other load of `uid` runs.
  Turn take(uid_t uid) {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return !loading_.contains(uid); });
    loading_.insert(uid);
    return Turn(*this, uid);
  }

 private:
  void release(uid_t uid) {
    {
      std::lock_guard lock(mutex_);
      loading_.erase(uid);
    }
    freed_.notify_all();
  }

  std::mutex mutex_;  // guards loading_
  std::condition_variable freed_;
  std::set<uid_t> loading_;
};

}  // namespace tarn::daemon
