#include "es/linux/DecisionDeadlines.h"

#include <errno.h>

#include <string>

#include "log/Log.h"

namespace tarn::platform {
namespace {

// How often the watcher looks at the decisions in progress while there are any: deadlines are
// seconds away, so a coarse look costs one wake-up per tick rather than one per answer.
constexpr auto kTick = std::chrono::milliseconds(250);

}  // namespace

DecisionDeadlines::DecisionDeadlines(std::chrono::milliseconds budget) : budget_(budget) {
  head_.prev = head_.next = &head_;
  watcher_ = std::thread([this] { watch(); });
}

DecisionDeadlines::~DecisionDeadlines() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  watcher_.join();
}

bool DecisionDeadlines::decide(const NotifyListener& listener, std::uint64_t id,
                               const std::function<bool()>& judge) {
  Entry entry{&listener, id, std::chrono::steady_clock::now() + budget_};
  {
    std::lock_guard lock(mutex_);
    entry.prev = head_.prev;
    entry.next = &head_;
    head_.prev->next = &entry;
    head_.prev = &entry;
    ++started_;
    if (sleeping_) wake_.notify_one();
  }
  bool allowed = false;
  try {
    allowed = judge();
  } catch (...) {
    allowed = false;
  }
  std::lock_guard lock(mutex_);
  entry.prev->next = entry.next;
  entry.next->prev = entry.prev;
  return allowed && !entry.expired;
}

void DecisionDeadlines::watch() {
  static const Logger log("xyz.quorlin.tarn-daemon", "es-linux");
  std::unique_lock lock(mutex_);
  std::uint64_t seen = started_;
  while (!stopping_) {
    // Sleep until a decision starts only when a tick ends with none in progress: decisions in
    // quick succession then cost the watcher one wake-up per tick, not one each. A decision that
    // woke it starts a tick even when it has ended by the time the watcher runs, or each short
    // decision would wake it again.
    if (head_.next == &head_ && started_ == seen) {
      sleeping_ = true;
      wake_.wait(lock, [&] { return stopping_ || started_ != seen; });
      sleeping_ = false;
      if (stopping_) break;
    }
    seen = started_;
    wake_.wait_for(lock, kTick);
    const auto now = std::chrono::steady_clock::now();
    for (Entry* e = head_.next; e != &head_; e = e->next) {
      if (e->expired || e->deadline > now) continue;
      // The entry stays linked, and so its listener alive, while the lock is held.
      e->expired = true;
      e->listener->answerErrno(e->id, EPERM);
      log.error("no decision within " + std::to_string(budget_.count()) +
                " ms: the call is denied");
    }
  }
}

}  // namespace tarn::platform
