/*
 * Runs each open that may block on a detached thread, which answers the notification itself.
 * start() takes a place in the budget, lists a waiter and starts its thread; run() opens, answers,
 * then gives the place back and removes the waiter. While waiters remain, watch() interrupts those
 * whose notification is no longer valid. One mutex guards the list and counts, and is not held
 * while an open blocks.
 */
#include "es/linux/WaitingOpens.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "es/linux/CredentialScope.h"
#include "es/linux/InterruptSignal.h"

namespace tarn::platform {
namespace {

constexpr auto kWatchEvery = std::chrono::milliseconds(50);

}  // namespace

bool WaitingBudget::take(const WaitingOwner& owner) {
  const auto session = sessions_.find(owner.session);
  const auto user = owner.user ? users_.find(*owner.user) : users_.end();
  // Checked before anything is counted, so a refusal changes nothing: a session with 128 waiting
  // opens is refused its 129th.
  if (total_ >= kMaxTotal || (session != sessions_.end() && session->second >= kMaxPerSession) ||
      (user != users_.end() && user->second >= kMaxPerUser)) {
    return false;
  }
  ++sessions_[owner.session];
  if (owner.user) ++users_[*owner.user];
  ++total_;
  return true;
}

void WaitingBudget::giveBack(const WaitingOwner& owner) {
  const auto release = [](auto& counts, const auto& key) {
    const auto it = counts.find(key);
    if (it == counts.end()) return;
    // Dropping a count at zero keeps the maps to owners that have opens waiting.
    if (--it->second == 0) counts.erase(it);
  };
  release(sessions_, owner.session);
  if (owner.user) release(users_, *owner.user);
  if (total_ > 0) --total_;
}

WaitingOpens& WaitingOpens::shared() {
  static WaitingOpens* opens = new WaitingOpens();  // never destroyed: threads may outlive exit
  return *opens;
}

unsigned WaitingOpens::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<unsigned>(waiters_.size());
}

bool WaitingOpens::start(const NotifyListener& listener, std::uint64_t id, bool closeOnExec,
                         WaitingOwner owner, Open open) {
  interruptSignal();
  // The waiter outlives this call, so it holds a descriptor of its own.
  UniqueFd own(fcntl(listener.fd(), F_DUPFD_CLOEXEC, 0));
  if (!own) return false;
  std::lock_guard lock(mutex_);
  if (!budget_.take(owner)) return false;
  // List iterators stay valid while other waiters come and go, so the thread can keep `self`.
  auto self = waiters_.emplace(waiters_.end(), NotifyListener(std::move(own)), id, owner);
  try {
    std::thread thread(
        [this, self, closeOnExec, open = std::move(open)] { run(self, closeOnExec, open); });
    self->thread = thread.native_handle();
    thread.detach();
    if (!watching_) {
      std::thread(&WaitingOpens::watch, this).detach();
      watching_ = true;
    }
  } catch (const std::system_error&) {
    budget_.giveBack(owner);
    waiters_.erase(self);
    return false;
  }
  return true;
}

void WaitingOpens::run(std::list<Waiter>::iterator self, bool closeOnExec, const Open& open) {
  // The thread handle is set under the lock start() holds.
  { std::lock_guard lock(mutex_); }
  self->interruptible.enter();
  const NotifyListener& listener = self->listener;
  tl::expected<UniqueFd, int> file = tl::unexpected(EINTR);
  if (const int error = prepareWorkerThread(); error != 0) {
    file = tl::unexpected(error);
  } else {
    do {
      file = open();
    } while (!file && file.error() == EINTR && listener.stillValid(self->id));
  }
  if (file) {
    const int rc = listener.answerWithFd(self->id, file->get(), closeOnExec);
    // With -ENOENT the notification is gone and nobody is left to answer.
    if (rc < 0 && rc != -ENOENT) listener.answerErrno(self->id, -rc);
  } else {
    listener.answerErrno(self->id, file.error());
  }
  // Removed under the lock before the thread ends, so watch() never signals a finished thread's
  // handle.
  std::lock_guard lock(mutex_);
  budget_.giveBack(self->owner);
  waiters_.erase(self);
}

void WaitingOpens::watch() {
  for (;;) {
    std::this_thread::sleep_for(kWatchEvery);
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      // Cleared under the lock start() holds, so a new waiter finds this watcher running or starts
      // another.
      watching_ = false;
      return;
    }
    for (Waiter& w : waiters_) {
      // A hand-over in progress counts as not waiting: interrupt() leaves it alone.
      if (!w.listener.stillValid(w.id)) w.interruptible.interrupt(w.thread);
    }
  }
}

}  // namespace tarn::platform
