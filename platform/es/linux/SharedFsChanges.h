#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace tarn::platform {

// When what the daemon keeps of a value processes share through their file-system attributes
// (the umask, the working directory) may be trusted; one instance per value.
//
// Such a value is shared: by a process's threads, and by processes cloned with CLONE_FS, so a
// process can find it changed without any call of its own. Every call that changes it is heard,
// and is told here before it goes on (`changing`). From then until the calling thread is seen in
// another call (`callOf`), which it can only make once the change returned, or until its process
// ends (`processGone`), the change may be under way: nothing read meanwhile is kept.
//
// A value read is kept with the `stamp` taken before the read; it still holds while the stamp is
// the same (`holds`): no change by any session was told since, and none was under way when the
// stamp was taken. Shared by all sessions' workers, since processes of two sessions can share
// the value.
class SharedFsChanges {
 public:
  // Never a stamp that holds.
  static constexpr std::uint64_t kUnsettled = 0;

  // A stamp to keep a value read after this with; kUnsettled while a change may be under way.
  std::uint64_t stamp() const noexcept {
    const std::uint64_t state = state_.load(std::memory_order_acquire);
    return (state & kMoving) != 0 ? kUnsettled : state;
  }
  // Whether a value read under `stamp` is the one processes have now.
  bool holds(std::uint64_t kept) const noexcept { return kept != kUnsettled && kept == stamp(); }

  // Before a call of thread `tid` (of process `pid`) that changes the value goes on.
  void changing(pid_t tid, pid_t pid);
  // A call of `tid` arrived: its own change, if any, has returned.
  void callOf(pid_t tid) {
    if ((state_.load(std::memory_order_acquire) & kMoving) != 0) settle(tid, 0);
  }
  // Process `pid` ended, with every thread of it.
  void processGone(pid_t pid) {
    if ((state_.load(std::memory_order_acquire) & kMoving) != 0) settle(0, pid);
  }

  // How many threads may still be changing it (tests).
  std::size_t moving() const;

 private:
  static constexpr std::uint64_t kMoving = 1;  // low bit; the rest counts changes
  static constexpr std::uint64_t kStep = 2;

  void settle(pid_t tid, pid_t pid);
  // Under mutex_: a new count, moving or not.
  void publish() noexcept;

  mutable std::mutex mutex_;
  std::unordered_map<pid_t, pid_t> threads_;  // tid -> its process, for threads still changing
  std::uint64_t count_ = kStep;               // under mutex_
  std::atomic<std::uint64_t> state_{kStep};
};

}  // namespace tarn::platform
