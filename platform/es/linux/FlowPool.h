#pragma once

#include <linux/seccomp.h>
#include <sys/syscall.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "es/linux/NotifyListener.h"
#include "es/linux/UniqueFd.h"

namespace tarn::platform {

// The workers that answer calls that may wait: network calls whose answer waits on the network
// filter's verdict or on the network (a session's own workers hand them off), and accepts. They
// run apart from the session workers, so a slow or absent filter never holds back a file or exec
// answer. Shared by every session; grows on demand up to its limit, beyond which calls queue.
class FlowPool {
 public:
  using Work = std::function<void(const NotifyListener&, const seccomp_notif&)>;

  static constexpr unsigned kMaxWorkers = 64;
  // For calls that wait on the process's behalf (a server's accept): one worker each.
  static constexpr unsigned kMaxWaiting = 512;

  explicit FlowPool(unsigned maxWorkers = kMaxWorkers) : maxWorkers_(maxWorkers) {}
  ~FlowPool();
  FlowPool(const FlowPool&) = delete;
  FlowPool& operator=(const FlowPool&) = delete;

  // Takes over a call and runs `work` for it on a worker, with a listener of its own. False
  // (the pool is stopping) leaves the call to the caller.
  bool take(const NotifyListener& listener, const seccomp_notif& notif, const Work& work);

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
    Work work;
  };
  void run();

  const unsigned maxWorkers_;
  std::mutex mutex_;  // guards the fields below
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::vector<std::thread> workers_;
  unsigned idle_ = 0;
  bool stopping_ = false;
  std::atomic<bool> stopped_{false};  // stopping_, for work to read without the lock
};

// accept and accept4: answered apart from the session workers, since they wait for connections.
inline bool isAcceptCall(long nr) noexcept { return nr == SYS_accept || nr == SYS_accept4; }

}  // namespace tarn::platform
