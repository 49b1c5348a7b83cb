#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "MainQueue.h"
#include "TarnShared/TimerQueue.h"

namespace tarn::app::testing {

// The app's main queue as a serial queue on the machine's clock.
class SerialMainQueue final : public MainQueue {
 public:
  SerialMainQueue() {
    std::promise<std::thread::id> id;
    queue_.schedule({}, [&] { id.set_value(std::this_thread::get_id()); });
    thread_ = id.get_future().get();
  }
  void async(std::function<void()> work) override { queue_.schedule({}, std::move(work)); }
  void after(std::chrono::milliseconds delay, std::function<void()> work) override {
    queue_.schedule(delay, std::move(work));
  }
  bool isCurrent() const override { return std::this_thread::get_id() == thread_; }
  void drain() { queue_.drain(); }

  // Runs `work` on the queue and returns its result.
  template <typename F>
  auto run(F work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    queue_.schedule({}, [&task] { task(); });
    return result.get();
  }

 private:
  TimerQueue queue_{"app-main"};
  std::thread::id thread_;
};

// Background work on threads of its own, joined at the end of the test.
class Threads {
 public:
  ~Threads() { join(); }
  void run(std::function<void()> work) {
    std::lock_guard guard(mutex_);
    threads_.emplace_back(std::move(work));
  }
  void join() {
    for (;;) {
      std::vector<std::thread> running;
      {
        std::lock_guard guard(mutex_);
        running.swap(threads_);
      }
      if (running.empty()) return;
      for (auto& t : running) t.join();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// Polls `condition` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tarn::app::testing
