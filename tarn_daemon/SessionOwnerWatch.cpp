/*
 * Learns of an owner's exit from its pidfd, which becomes readable when the process ends. One
 * thread waits in epoll on a stop eventfd and on a duplicate pidfd for each owner; watch adds
 * owners from other threads, with watched_ shared under the mutex. Exits go to the tracker, and
 * the wait's timeout also paces the removal of sessions that have not started.
 */
#include "SessionOwnerWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tarn::daemon {
namespace {

// Shares the key space with owner pids; a positive pid widened to 64 bits cannot equal it.
constexpr std::uint64_t kStopKey = ~0ULL;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A zero timeout asks for the state now, without waiting.
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace

SessionOwnerWatch::SessionOwnerWatch(ProcessTracker& tracker, platform::Logger log,
                                     std::chrono::milliseconds sweep)
    : tracker_(tracker),
      log_(std::move(log)),
      sweep_(sweep),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kStopKey;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stop_.get(), &ev);
  // Started last, once the members it uses exist and the stop eventfd is registered.
  thread_ = std::thread([this] { loop(); });
}

SessionOwnerWatch::~SessionOwnerWatch() {
  const std::uint64_t one = 1;
  // Wakes the thread from its wait. The join below must finish before the descriptors and the map
  // are destroyed, as the loop uses them.
  if (::write(stop_.get(), &one, sizeof one) < 0) {
  }
  if (thread_.joinable()) thread_.join();
}

bool SessionOwnerWatch::watch(pid_t owner, int pidfd) {
  if (pidfd < 0) {
    log_.error(fmt::format("Cannot watch session owner PID {}: no pidfd", owner));
    return false;
  }
  std::lock_guard lock(mutex_);
  if (const auto known = watched_.find(owner); known != watched_.end()) {
    // The same process, while it runs: a live pid names one process only.
    if (!readable(known->second.get())) return true;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, known->second.get(), nullptr);
    watched_.erase(known);
  }
  // The duplicate belongs to the map entry, so the watch goes on after the caller closes its own
  // pidfd.
  platform::UniqueFd own(::fcntl(pidfd, F_DUPFD_CLOEXEC, 0));
  if (!own) {
    log_.error(fmt::format("Cannot watch session owner PID {}: {}", owner, std::strerror(errno)));
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = static_cast<std::uint64_t>(owner);
  // An exit may be reported as soon as this returns, but the loop needs the mutex held here to
  // look the owner up, so it finds the entry added below.
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, own.get(), &ev) != 0) {
    log_.error(fmt::format("Cannot watch session owner PID {}: {}", owner, std::strerror(errno)));
    return false;
  }
  watched_.emplace(owner, std::move(own));
  return true;
}

void SessionOwnerWatch::loop() {
  epoll_event events[32];
  for (;;) {
    const int n = ::epoll_wait(epoll_.get(), events, 32, static_cast<int>(sweep_.count()));
    if (n < 0 && errno != EINTR) {
      log_.error(fmt::format("Session owner watch failed: {}", std::strerror(errno)));
      return;
    }
    // Owners are collected first so that the tracker is called without the mutex, and watch is not
    // held up by the ending of sessions.
    std::vector<pid_t> gone;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kStopKey) return;
      const auto owner = static_cast<pid_t>(events[i].data.u64);
      std::lock_guard lock(mutex_);
      // An exited process's pidfd stays readable, so it is taken out of the epoll set; left there,
      // it would make each wait return at once.
      if (const auto known = watched_.find(owner); known != watched_.end()) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, known->second.get(), nullptr);
        watched_.erase(known);
        gone.push_back(owner);
      }
    }
    for (const pid_t owner : gone) {
      log_.info(fmt::format("Session owner PID {} exited", owner));
      tracker_.handleOwnerExit(owner);
    }
    // Runs after each wake, whether by an exit, a signal or the timeout. With the default sweep of
    // 500 ms an idle loop gets here about twice a second.
    tracker_.expireUnstarted();
  }
}

}  // namespace tarn::daemon
