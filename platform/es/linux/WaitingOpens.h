#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <tl/expected.hpp>

#include "es/linux/InterruptSignal.h"
#include "es/linux/NotifyListener.h"
#include "es/linux/UniqueFd.h"

namespace tarn::platform {

// Who a waiting open is counted against.
struct WaitingOwner {
  int session = -1;  // the session's listener descriptor in the daemon, unique while it lives
  std::optional<uid_t> user;  // the real uid of the calling process, when the caller knows it
};

// The waiting opens counted per session, per user and in total, so that no session (nor all
// sessions of one user) can take the room that every other session's waiting opens share.
class WaitingBudget {
 public:
  static constexpr unsigned kMaxTotal = 1024;
  static constexpr unsigned kMaxPerUser = 256;
  static constexpr unsigned kMaxPerSession = 128;

  // Counts one open for `owner`; false (nothing counted) when any of the three bounds is met.
  bool take(const WaitingOwner& owner);
  void giveBack(const WaitingOwner& owner);
  unsigned total() const noexcept { return total_; }

 private:
  unsigned total_ = 0;
  std::map<int, unsigned> sessions_;
  std::map<uid_t, unsigned> users_;
};

// Opens that wait for a partner (a FIFO's other end), each run on a thread of its own, so that
// a process whose threads wait in such opens never holds a session's workers: its other calls,
// and other processes' calls, go on being answered. The thread answers the call itself. When the
// call no longer waits (its process was killed), the open is interrupted and the thread ends.
class WaitingOpens {
 public:
  // Opens waiting at once, over every session; beyond, the caller refuses the open (ENFILE)
  // rather than leave it to hold a worker. Each session and each user has a share of its own.
  static constexpr unsigned kMaxWaiting = WaitingBudget::kMaxTotal;

  // Runs on the waiting thread, which owns its file-system attributes; returns the opened file
  // or the errno. EINTR when interrupted: retried while the call still waits.
  using Open = std::function<tl::expected<UniqueFd, int>()>;

  static WaitingOpens& shared();

  // Answers notification `id` of `listener` from a thread of its own with what `open` gives,
  // installed close-on-exec as asked. False when no thread could take it (too many wait, or no
  // thread could start, or `owner`'s share is taken): the caller answers.
  bool start(const NotifyListener& listener, std::uint64_t id, bool closeOnExec, WaitingOwner owner,
             Open open);

  unsigned waiting() const;

 private:
  struct Waiter {
    NotifyListener listener;
    std::uint64_t id;
    WaitingOwner owner;
    pthread_t thread{};
    Interruptible interruptible;
  };
  void run(std::list<Waiter>::iterator self, bool closeOnExec, const Open& open);
  void watch();

  mutable std::mutex mutex_;  // guards waiters_, budget_ and watching_
  std::list<Waiter> waiters_;
  WaitingBudget budget_;
  bool watching_ = false;
};

}  // namespace tarn::platform
