#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "es/linux/NotifyListener.h"

namespace tarn::platform {

// Bounds how long a process waits on a decision. A judge that has not returned when its time is
// up has its notification answered EPERM on its behalf, and whatever it says later counts as a
// denial, so nothing it allows is performed after the process was told no. (The worker that runs
// the judge stays busy until the judge returns; the pool starts another one meanwhile.)
class DecisionDeadlines {
 public:
  explicit DecisionDeadlines(std::chrono::milliseconds budget);
  ~DecisionDeadlines();
  DecisionDeadlines(const DecisionDeadlines&) = delete;
  DecisionDeadlines& operator=(const DecisionDeadlines&) = delete;

  std::chrono::milliseconds budget() const noexcept { return budget_; }

  // Runs judge for one notification; false when it said no or did not answer in time.
  bool decide(const NotifyListener& listener, std::uint64_t id, const std::function<bool()>& judge);

 private:
  struct Entry {
    const NotifyListener* listener;
    std::uint64_t id;
    std::chrono::steady_clock::time_point deadline;
    bool expired = false;
    Entry* prev = nullptr;
    Entry* next = nullptr;
  };
  void watch();

  const std::chrono::milliseconds budget_;
  std::mutex mutex_;  // guards the list, sleeping_, started_ and stopping_
  std::condition_variable wake_;
  Entry head_{nullptr, 0, {}};
  bool sleeping_ = false;      // the watcher waits without a time-out: wake it for a new entry
  std::uint64_t started_ = 0;  // decisions begun, so the watcher sees one it slept through
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace tarn::platform
