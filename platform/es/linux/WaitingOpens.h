#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include <tl/expected.hpp>

#include "es/linux/NotifyListener.h"
#include "es/linux/UniqueFd.h"

namespace tarn::platform {

// Opens that wait for a partner (a FIFO's other end), each run on a thread of its own, so that
// a process whose threads wait in such opens never holds a session's workers: its other calls,
// and other processes' calls, go on being answered. The thread answers the call itself. When the
// call no longer waits (its process was killed), the open is interrupted and the thread ends.
class WaitingOpens {
 public:
  // Opens waiting at once, over every session; beyond, the caller refuses the open (ENFILE)
  // rather than leave it to hold a worker.
  static constexpr unsigned kMaxWaiting = 1024;

  // Runs on the waiting thread, which owns its file-system attributes; returns the opened file
  // or the errno. EINTR when interrupted: retried while the call still waits.
  using Open = std::function<tl::expected<UniqueFd, int>()>;

  static WaitingOpens& shared();

  // Answers notification `id` of `listener` from a thread of its own with what `open` gives,
  // installed close-on-exec as asked. False when no thread could take it (too many wait, or no
  // thread could start): the caller answers.
  bool start(const NotifyListener& listener, std::uint64_t id, bool closeOnExec, Open open);

  unsigned waiting() const;

 private:
  struct Waiter {
    NotifyListener listener;
    std::uint64_t id;
    pthread_t thread{};
  };
  void run(std::list<Waiter>::iterator self, bool closeOnExec, const Open& open);
  void watch();

  mutable std::mutex mutex_;  // guards waiters_ and watcher_
  std::list<Waiter> waiters_;
  bool watching_ = false;
};

}  // namespace tarn::platform
