#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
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
//
// A thread may stay quiet long after its change (a shell that ran `cd` waits for its command,
// unheard): `settleReturned` ends the change once the thread is found in another call, or gone.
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
  bool holds(std::uint64_t kept) const noexcept { return holdsAt(kept, stamp()); }
  // The same, for a stamp `now` taken since (by the call that would use the value).
  static bool holdsAt(std::uint64_t kept, std::uint64_t now) noexcept {
    return kept != kUnsettled && kept == now;
  }

  // Before a call of thread `tid` (of process `pid`) that changes the value goes on; `call` is
  // its system call number.
  void changing(pid_t tid, pid_t pid, long call);
  // A call of `tid` arrived: its own change, if any, has returned.
  void callOf(pid_t tid) {
    if ((state_.load(std::memory_order_acquire) & kMoving) != 0) settle(tid, 0);
  }
  // Process `pid` ended, with every thread of it.
  void processGone(pid_t pid) {
    if ((state_.load(std::memory_order_acquire) & kMoving) != 0) settle(0, pid);
  }

  // Settles the changes whose thread has left its call: `returned(pid, tid, call)` says whether
  // it has (it may read the thread's state, and is called without the lock held). At most
  // `limit` changes are looked at, taking up after the last one looked at before, so that many
  // changes pending cost each look no more. A change told again meanwhile stays.
  void settleReturned(const std::function<bool(pid_t pid, pid_t tid, long call)>& returned,
                      std::size_t limit);

  // How many threads may still be changing it (tests).
  std::size_t moving() const;

 private:
  static constexpr std::uint64_t kMoving = 1;  // low bit; the rest counts changes
  static constexpr std::uint64_t kStep = 2;

  void settle(pid_t tid, pid_t pid);
  // Under mutex_: a new count, moving or not.
  void publish() noexcept;

  struct Change {
    pid_t pid;           // the thread's process
    long call;           // the call that changes the value
    std::uint64_t told;  // the count it was told at
  };
  mutable std::mutex mutex_;
  std::unordered_map<pid_t, Change> threads_;  // by tid, for threads still changing
  pid_t lookedAt_ = 0;                         // under mutex_: settleReturned's last tid
  std::uint64_t count_ = kStep;                // under mutex_
  std::atomic<std::uint64_t> state_{kStep};
};

}  // namespace tarn::platform
