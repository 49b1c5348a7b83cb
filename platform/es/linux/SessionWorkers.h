#pragma once

#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "es/linux/NotifyListener.h"

namespace tarn::platform {

// Answers the notifications of one session listener on a small pool: one worker at a time waits
// in the receive call (woken on the notifying CPU), and when every worker is busy with a slow
// answer another one is started, so one slow decision never holds back another process's calls.
// A watcher reports when the session's tree is empty (the listener hangs up).
class SessionWorkers {
 public:
  using Handler = std::function<void(const NotifyListener&, const seccomp_notif&)>;

  SessionWorkers(UniqueFd listener, Handler handler, std::function<void()> treeEmpty,
                 unsigned maxWorkers = 32);
  ~SessionWorkers();
  SessionWorkers(const SessionWorkers&) = delete;
  SessionWorkers& operator=(const SessionWorkers&) = delete;

  // Starts the first workers and the watcher.
  void start();
  // Stops and joins every thread; the listener closes with the object.
  void stop();

  unsigned workerCount() const;

 private:
  struct Worker {
    std::thread thread;
    pthread_t handle{};
    std::atomic<bool> done{false};
  };
  void spawnLocked();
  void workerLoop(Worker* self);
  void watchLoop();

  NotifyListener listener_;
  Handler handler_;
  std::function<void()> treeEmpty_;
  const unsigned maxWorkers_;

  mutable std::mutex mutex_;  // guards workers_ and idle_
  std::list<std::unique_ptr<Worker>> workers_;
  unsigned idle_ = 0;
  std::mutex receive_;  // held by the one worker waiting in receive
  std::atomic<bool> stopping_{false};
  UniqueFd stopEvent_;
  std::thread watcher_;
};

}  // namespace tarn::platform
