/*
 * Tracks the threads whose change of a shared value may be under way and publishes one atomic word
 * that readers check without the lock. Adding or settling a change raises the count, so stamps
 * taken earlier stop holding.
 */
#include "es/linux/SharedFsChanges.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace tarn::platform {

void SharedFsChanges::publish() noexcept {
  count_ += kStep;
  // From count 2, a first change publishes 5 (4 plus the moving bit); settling it publishes 6, so
  // a stamp of 2 fails.
  state_.store(count_ | (threads_.empty() ? 0 : kMoving), std::memory_order_release);
}

void SharedFsChanges::changing(pid_t tid, pid_t pid, long call) {
  std::lock_guard lock(mutex_);
  threads_[tid] = Change{pid, call, count_};
  publish();
}

void SharedFsChanges::settle(pid_t tid, pid_t pid) {
  std::lock_guard lock(mutex_);
  // A tid of 0 settles every change of the process instead.
  const std::size_t settled =
      tid != 0
          ? threads_.erase(tid)
          : std::erase_if(threads_, [pid](const auto& entry) { return entry.second.pid == pid; });
  // A new count as well: what was read while the change was under way is never kept.
  if (settled != 0) publish();
}

void SharedFsChanges::settleReturned(
    const std::function<bool(pid_t pid, pid_t tid, long call)>& returned, std::size_t limit) {
  std::vector<std::pair<pid_t, Change>> pending;
  pid_t after = 0;
  {
    std::lock_guard lock(mutex_);
    pending.assign(threads_.begin(), threads_.end());
    after = lookedAt_;
  }
  // From the first after the last looked at, round to the start.
  const auto order = [after](const auto& a, const auto& b) {
    const bool aNext = a.first > after;
    const bool bNext = b.first > after;
    // With 20 looked at last, tids 10, 20, 30, 40 sort as 30, 40, 10, 20.
    return aNext != bNext ? aNext : a.first < b.first;
  };
  const std::size_t count = std::min(limit, pending.size());
  std::partial_sort(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count),
                    pending.end(), order);
  pending.resize(count);
  std::vector<std::pair<pid_t, std::uint64_t>> done;
  for (const auto& [tid, change] : pending) {
    if (returned(change.pid, tid, change.call)) done.emplace_back(tid, change.told);
  }
  std::lock_guard lock(mutex_);
  // Moves on even past changes still under way, so they cannot keep later ones from their look.
  if (!pending.empty()) lookedAt_ = pending.back().first;
  std::size_t settled = 0;
  for (const auto& [tid, told] : done) {
    const auto it = threads_.find(tid);
    // While unlocked, the thread may have begun a new change, whose higher count shows that the
    // answer is stale.
    if (it == threads_.end() || it->second.told != told) continue;
    threads_.erase(it);
    ++settled;
  }
  if (settled != 0) publish();
}

std::size_t SharedFsChanges::moving() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace tarn::platform
