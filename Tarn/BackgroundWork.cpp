/*
 * Runs queued work on threads started on demand, with the queue, the counters and the stop flag
 * guarded by mutex_. Handing over work wakes a loop through wake_ or starts a new one. A loop
 * signals idle_ when nothing is queued or running, which is what waitForDone waits for.
 */
#include "BackgroundWork.h"

#include <algorithm>

namespace tarn::app {

BackgroundWork::BackgroundWork(std::size_t maxThreads)
    : maxThreads_(std::max<std::size_t>(1, maxThreads)) {}

BackgroundWork::~BackgroundWork() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void BackgroundWork::run(std::function<void()> work) {
  std::lock_guard guard(mutex_);
  queue_.push_back(std::move(work));
  // Compared with the queue length, since a notified thread still counts as waiting until it
  // wakes: with one waiting and two queued, 1 < 2 starts another.
  if (waiting_ < queue_.size() && threads_.size() < maxThreads_) {
    threads_.emplace_back([this] { loop(); });
  } else {
    wake_.notify_one();
  }
}

void BackgroundWork::waitForDone() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

bool BackgroundWork::waitForDone(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return queue_.empty() && running_ == 0; });
}

void BackgroundWork::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++waiting_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --waiting_;
    // Work handed over before the end still runs: a task may own what must be released.
    if (queue_.empty()) return;
    auto work = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    work();
    // Destroys the captures outside the lock and before running_ drops, so waitForDone also covers
    // their release.
    work = nullptr;
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

std::function<void(std::function<void()>)> BackgroundWork::runner(
    std::weak_ptr<BackgroundWork> pool) {
  return [pool = std::move(pool)](std::function<void()> work) {
    if (auto alive = pool.lock()) alive->run(std::move(work));
  };
}

}  // namespace tarn::app
