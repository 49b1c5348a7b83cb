#include "es/linux/SharedFsChanges.h"

namespace tarn::platform {

void SharedFsChanges::publish() noexcept {
  count_ += kStep;
  state_.store(count_ | (threads_.empty() ? 0 : kMoving), std::memory_order_release);
}

void SharedFsChanges::changing(pid_t tid, pid_t pid) {
  std::lock_guard lock(mutex_);
  threads_[tid] = pid;
  publish();
}

void SharedFsChanges::settle(pid_t tid, pid_t pid) {
  std::lock_guard lock(mutex_);
  std::size_t settled = 0;
  if (tid != 0) {
    settled = threads_.erase(tid);
  } else {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->second == pid) {
        it = threads_.erase(it);
        ++settled;
      } else {
        ++it;
      }
    }
  }
  // A new count as well: what was read while the change was under way is never kept.
  if (settled != 0) publish();
}

std::size_t SharedFsChanges::moving() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace tarn::platform
