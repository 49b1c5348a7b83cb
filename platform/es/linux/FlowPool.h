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

// The workers that answer network calls to an IP address: their answer waits on the network
// filter's verdict, so they run apart from the session workers, and a slow or absent filter never
// holds back a file or exec answer. Shared by every session; grows on demand up to its limit,
// beyond which calls queue.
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

  // Takes over a connect, sendto, sendmsg or sendmmsg whose address is an IPv4 or IPv6 one (as
  // far as a look at the caller's memory tells; the work judges what it reads itself) and runs
  // `work` for it on a worker, with a listener of its own. False leaves the call to the caller.
  bool take(const NotifyListener& listener, const seccomp_notif& notif, const Work& work);
  // Takes over any call (an accept, which may wait for a connection as long as it takes).
  bool takeAny(const NotifyListener& listener, const seccomp_notif& notif, const Work& work);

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

// Whether a socket call names an IPv4 or IPv6 address, from one look at the caller's memory.
bool namesInternetAddress(const seccomp_notif& notif);

// accept and accept4: answered apart from the session workers, since they wait for connections.
inline bool isAcceptCall(long nr) noexcept { return nr == SYS_accept || nr == SYS_accept4; }

}  // namespace tarn::platform
