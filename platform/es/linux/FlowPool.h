#pragma once

#include <linux/seccomp.h>
#include <sys/syscall.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "es/linux/NotifyListener.h"
#include "es/linux/UniqueFd.h"

namespace tarn::platform {

// The workers that answer calls that may wait: network calls whose answer waits on the network
// filter's verdict or on the network (a session's own workers hand them off), and accepts. They
// run apart from the session workers, so a slow or absent filter never holds back a file or exec
// answer. Shared by every session; grows on demand up to its limit, beyond which calls queue.
//
// Each call may hold its worker long (a connect to a host that never answers, an accept that
// waits for a client), so no session owner may hold more than a quarter of the workers: beyond
// that, its calls wait for its own to end, and other users' calls still find workers.
class FlowPool {
 public:
  using Work = std::function<void(const NotifyListener&, const seccomp_notif&)>;

  static constexpr unsigned kMaxWorkers = 64;
  // For calls that wait on the process's behalf (a server's accept): one worker each.
  static constexpr unsigned kMaxWaiting = 512;

  explicit FlowPool(unsigned maxWorkers = kMaxWorkers)
      : maxWorkers_(maxWorkers), maxPerOwner_(maxWorkers / 4 > 0 ? maxWorkers / 4 : 1) {}
  ~FlowPool();
  FlowPool(const FlowPool&) = delete;
  FlowPool& operator=(const FlowPool&) = delete;

  // Takes over a call of a session of `owner` and runs `work` for it on a worker, with a
  // listener of its own. False (the pool is stopping) leaves the call to the caller.
  bool take(const NotifyListener& listener, const seccomp_notif& notif, uid_t owner,
            const Work& work);

  unsigned maxPerOwner() const noexcept { return maxPerOwner_; }

  // Ends the workers; calls still queued are denied, and work that waits on a process's behalf
  // is asked to end (stopping).
  void stop();

  // Whether the pool whose worker calls this is stopping (false off its workers): work that may
  // wait long looks at it.
  static bool stopping() noexcept;

 private:
  struct Job {
    UniqueFd listener;
    seccomp_notif notif;
    uid_t owner;
    Work work;
  };
  void run();
  // The first queued job whose owner is under its share; end() when none is.
  std::deque<Job>::iterator nextLocked();

  const unsigned maxWorkers_;
  const unsigned maxPerOwner_;
  std::mutex mutex_;  // guards the fields below
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::unordered_map<uid_t, unsigned> running_;  // jobs being worked on, per owner
  std::vector<std::thread> workers_;
  unsigned idle_ = 0;
  bool stopping_ = false;
  std::atomic<bool> stopped_{false};  // stopping_, for work to read without the lock
};

// accept and accept4: answered apart from the session workers, since they wait for connections.
inline bool isAcceptCall(long nr) noexcept { return nr == SYS_accept || nr == SYS_accept4; }

}  // namespace tarn::platform
