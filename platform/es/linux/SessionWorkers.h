#pragma once

#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "es/linux/InterruptSignal.h"
#include "es/linux/NotifyListener.h"

namespace tarn::platform {

// Answers the notifications of one session listener on a small pool of workers.
//
// One worker at a time holds the receive role: it waits in the receive call (woken on the
// notifying CPU), answers what it received itself and goes back to receive, so a lone answer
// costs no wake-up beyond the kernel's own. The role passes to another worker only when there
// is parallel work or a slow answer:
// - more notifications are already waiting when one is received (calls of several processes are
//   answered side by side); looked for at each call of a thread other than the last caller's,
//   and at every `kLookEvery`-th call of the same thread (whose calls cannot overlap);
// - an answer takes longer than `takeOver` (a slow decision, a slow file system): a watcher,
//   woken by that worker's timer, gives the role to an idle worker or starts one, so one slow
//   decision never holds back another process's calls for longer than that. The timer is armed
//   by an answer that finds it unarmed and left to run out: the watcher then arms it again for
//   the rest of the answer in progress, if any, so answers in quick succession cost one timer
//   call and one wake-up of the watcher per `takeOver`, not two timer calls each. An answer
//   that comes longer than `takeOver` after the worker's previous one disarms the timer it
//   armed as it ends: answers far apart cost two timer calls each and never wake the watcher.
// (All idle workers waiting in receive at once would each be woken by every notification.)
// The watcher also reports when the session's tree is empty (the listener hangs up).
class SessionWorkers {
 public:
  using Handler = std::function<void(const NotifyListener&, const seccomp_notif&)>;

  static constexpr std::chrono::microseconds kTakeOver{2000};
  static constexpr unsigned kLookEvery = 16;

  SessionWorkers(UniqueFd listener, Handler handler, std::function<void()> treeEmpty,
                 unsigned maxWorkers = 32, std::chrono::microseconds takeOver = kTakeOver);
  ~SessionWorkers();
  SessionWorkers(const SessionWorkers&) = delete;
  SessionWorkers& operator=(const SessionWorkers&) = delete;

  // Starts the first workers and the watcher; false (and nothing runs) when no thread could be
  // started.
  bool start();
  // Stops and joins every thread; the listener closes with the object.
  void stop();

  unsigned workerCount() const;

 private:
  struct Worker {
    std::thread thread;
    pthread_t handle{};
    Interruptible interruptible;
    UniqueFd timer;
    std::atomic<bool> turn{false};                // set when the worker is to take the receive role
    std::atomic<bool> armed{false};               // the timer runs
    std::atomic<std::int64_t> answeringSince{0};  // steady clock ns; 0 between answers
    std::atomic<bool> done{false};
    std::int64_t lastEnd = 0;  // steady clock ns at the end of its last answer; its own
  };
  // Both under mutex_.
  Worker* spawnLocked(bool withRole);
  void passRoleLocked();
  void passRoleFrom(Worker* self);
  void workerLoop(Worker* self);
  void watchLoop();
  bool moreWaiting() const;
  std::int64_t takeOverNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(takeOver_).count();
  }

  NotifyListener listener_;
  Handler handler_;
  std::function<void()> treeEmpty_;
  const unsigned maxWorkers_;
  const std::chrono::microseconds takeOver_;

  mutable std::mutex mutex_;  // guards workers_, idle_ and receiver_
  std::list<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;  // waiting for the role, most recently used last
  Worker* receiver_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint32_t> lastCaller_{0};  // thread id of the last call received
  std::atomic<unsigned> sameCallerRun_{0};
  UniqueFd stopEvent_;
  UniqueFd epoll_;  // the watcher's: listener hang-up, stop, worker timers
  std::thread watcher_;
};

}  // namespace tarn::platform
