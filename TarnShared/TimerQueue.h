#pragma once

// A serial queue with delayed, cancellable work items, on a steady clock that tests can drive.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarn {

class SteadyClock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~SteadyClock() = default;
  virtual TimePoint now() const = 0;
  // Sleeps until `deadline` or a notification of `wake`; a manual clock sleeps until it is moved.
  virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                         TimePoint deadline) = 0;
  // Called when the clock moves by itself (never for the real one).
  virtual void onAdvance(std::function<void()> observer) { (void)observer; }
};

// The machine's steady clock.
std::shared_ptr<SteadyClock> systemSteadyClock();

// A clock that stands still until a test moves it.
class ManualClock final : public SteadyClock {
 public:
  TimePoint now() const override;
  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 TimePoint deadline) override;
  void onAdvance(std::function<void()> observer) override;
  void advance(Duration by);

 private:
  mutable std::mutex mutex_;
  TimePoint now_{};
  std::vector<std::function<void()>> observers_;
};

class TimerQueue {
 public:
  using WorkItem = std::uint64_t;  // 0 is never an item

  explicit TimerQueue(std::string label, std::shared_ptr<SteadyClock> clock = systemSteadyClock());
  ~TimerQueue();  // items not yet run are dropped
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  const std::string& label() const noexcept { return label_; }
  SteadyClock& clock() const noexcept { return *clock_; }

  // Runs `work` on the queue `delay` from now, after the items due before it.
  WorkItem schedule(SteadyClock::Duration delay, std::function<void()> work);
  // An item that has not started will not run.
  void cancel(WorkItem item);
  // Returns once every item due by the clock's current time has run.
  void drain();

 private:
  struct State;  // shared with the queue's thread, which may outlive a queue dropped by its item

  const std::string label_;
  const std::shared_ptr<SteadyClock> clock_;
  std::shared_ptr<State> state_;
};

}  // namespace tarn
