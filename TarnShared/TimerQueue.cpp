/*
 * Runs work items one at a time on a detached thread, in order of deadline. The queue and that
 * thread share one State, guarded by its mutex: schedule adds to a sorted map and signals `wake`,
 * and the thread takes the first due item, runs it unlocked, and signals `idle` before it sleeps,
 * which is what drain waits for. Time comes from a clock object; moving a manual clock wakes the
 * thread through an observer.
 */
#include "TarnShared/TimerQueue.h"

#include <map>
#include <thread>

#include "log/Log.h"

namespace tarn {
namespace {

class SystemClock final : public SteadyClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 TimePoint deadline) override {
    // The thread passes max() when it has no items; converting that to another clock inside
    // wait_until could overflow, so this waits without a time-out.
    if (deadline == TimePoint::max()) {
      wake.wait(lock);
    } else {
      wake.wait_until(lock, deadline);
    }
  }
};

}  // namespace

std::shared_ptr<SteadyClock> systemSteadyClock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

SteadyClock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                            TimePoint) {
  // The deadline is ignored because real time says nothing about this clock; State::run compares
  // times again after each wake-up.
  wake.wait(lock);
}

void ManualClock::onAdvance(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  observers_.push_back(std::move(observer));
}

void ManualClock::advance(Duration by) {
  std::vector<std::function<void()>> observers;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    observers = observers_;
  }
  // Called without mutex_: an observer takes a queue's mutex, and a queue holding that mutex calls
  // now(), which takes mutex_. Holding both here could deadlock.
  for (auto& o : observers) o();
}

struct TimerQueue::State {
  struct Key {
    SteadyClock::TimePoint deadline;
    WorkItem item;
    bool operator<(const Key& o) const {
      // Equal deadlines fall back to the item number, so they run in the order scheduled and keys
      // do not collide.
      return deadline != o.deadline ? deadline < o.deadline : item < o.item;
    }
  };

  std::string label;
  std::shared_ptr<SteadyClock> clock;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::map<Key, std::function<void()>> items;
  WorkItem next = 1;
  bool running = false;  // an item is running
  bool stopping = false;

  // Call with the mutex held. Stopping counts as drained, so a waiter is released when the
  // remaining items are dropped.
  bool drained() const {
    return stopping ||
           (!running && (items.empty() || items.begin()->first.deadline > clock->now()));
  }

  void run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (items.empty() || items.begin()->first.deadline > clock->now()) {
        idle.notify_all();
        clock->waitUntil(
            lock, wake,
            items.empty() ? SteadyClock::TimePoint::max() : items.begin()->first.deadline);
        continue;
      }
      auto first = items.begin();
      auto work = std::move(first->second);
      items.erase(first);
      running = true;
      // Unlocked so that the item itself can call schedule or cancel.
      lock.unlock();
      // An exception escaping the thread would end the process.
      try {
        work();
      } catch (...) {
        platform::Logger("xyz.quorlin.tarn", "timer-queue")
            .error("A work item of " + label + " threw");
      }
      // Captures are destroyed while still unlocked, as one may own the queue, whose destructor
      // takes this mutex. `running` is still true, so drain waits for this too.
      work = nullptr;
      lock.lock();
      running = false;
    }
    auto dropped = std::move(items);
    items.clear();
    idle.notify_all();
    lock.unlock();  // the dropped items are destroyed without the lock
  }
};

TimerQueue::TimerQueue(std::string label, std::shared_ptr<SteadyClock> clock)
    : label_(std::move(label)), clock_(std::move(clock)), state_(std::make_shared<State>()) {
  state_->label = label_;
  state_->clock = clock_;
  // The clock keeps this observer and State keeps the clock, so a strong pointer would form a
  // cycle. Taking the mutex stops a notification from falling between the thread's look at the
  // time and its wait.
  clock_->onAdvance([weak = std::weak_ptr<State>(state_)] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mutex);
      state->wake.notify_all();
    }
  });
  std::thread([state = state_] { state->run(); }).detach();
}

// Does not wait for a running item; the thread's own share of State keeps it valid until run
// returns.
TimerQueue::~TimerQueue() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
}

TimerQueue::WorkItem TimerQueue::schedule(SteadyClock::Duration delay, std::function<void()> work) {
  std::lock_guard lock(state_->mutex);
  const WorkItem item = state_->next++;
  // At 10 s, a delay of 5 s gives the deadline 15 s; a zero delay is due at once.
  state_->items.emplace(State::Key{clock_->now() + delay, item}, std::move(work));
  state_->wake.notify_all();
  return item;
}

void TimerQueue::cancel(WorkItem item) {
  std::function<void()> dropped;  // destroyed after the lock is released
  std::lock_guard lock(state_->mutex);
  // The map is sorted by deadline, so an item number needs a linear search. One that has started
  // is no longer here, and nothing happens.
  for (auto it = state_->items.begin(); it != state_->items.end(); ++it) {
    if (it->first.item == item) {
      dropped = std::move(it->second);
      state_->items.erase(it);
      // Removing the last due item can satisfy drain without anything running.
      state_->idle.notify_all();
      return;
    }
  }
}

void TimerQueue::drain() {
  // Not for use inside a work item: `running` stays true until that item returns, so the queue's
  // thread would wait for itself.
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return state_->drained(); });
}

}  // namespace tarn
