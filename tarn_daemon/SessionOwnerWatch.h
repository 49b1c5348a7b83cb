#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "ProcessTracker.h"
#include "es/linux/UniqueFd.h"
#include "log/Log.h"

namespace tarn::daemon {

// Ends the sessions of a registering program that has exited, seen through the pidfd its
// connection was accepted with (the event source follows the program only once it has handed
// its listener over), and removes the sessions that have not started in time. One thread.
class SessionOwnerWatch {
 public:
  // `sweep`: how often the sessions that have not started are looked for.
  SessionOwnerWatch(ProcessTracker& tracker, platform::Logger log,
                    std::chrono::milliseconds sweep = std::chrono::milliseconds(500));
  ~SessionOwnerWatch();
  SessionOwnerWatch(const SessionOwnerWatch&) = delete;
  SessionOwnerWatch& operator=(const SessionOwnerWatch&) = delete;

  // Watches the owner's process through a duplicate of `pidfd`; false when it cannot.
  bool watch(pid_t owner, int pidfd);

 private:
  void loop();

  ProcessTracker& tracker_;
  platform::Logger log_;
  const std::chrono::milliseconds sweep_;
  platform::UniqueFd epoll_;
  platform::UniqueFd stop_;  // eventfd
  std::mutex mutex_;         // guards watched_
  std::unordered_map<pid_t, platform::UniqueFd> watched_;
  std::thread thread_;
};

}  // namespace tarn::daemon
