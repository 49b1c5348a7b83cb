#include "es/linux/SessionWorkers.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <system_error>

#include "es/linux/CredentialScope.h"
#include "es/linux/InterruptSignal.h"

namespace tarn::platform {
namespace {

void setTimer(int fd, std::chrono::microseconds after) {
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(after.count() / 1'000'000);
  spec.it_value.tv_nsec = static_cast<long>(after.count() % 1'000'000) * 1000;
  timerfd_settime(fd, 0, &spec, nullptr);
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Watcher keys of the epoll set; a worker's timer is keyed by its address.
constexpr std::uint64_t kStopKey = 0;
constexpr std::uint64_t kListenerKey = 1;

}  // namespace

SessionWorkers::SessionWorkers(UniqueFd listener, Handler handler, std::function<void()> treeEmpty,
                               unsigned maxWorkers, std::chrono::microseconds takeOver)
    : listener_(std::move(listener)),
      handler_(std::move(handler)),
      treeEmpty_(std::move(treeEmpty)),
      maxWorkers_(maxWorkers < 1 ? 1 : maxWorkers),
      takeOver_(takeOver),
      stopEvent_(eventfd(0, EFD_CLOEXEC)),
      epoll_(epoll_create1(EPOLL_CLOEXEC)) {}

SessionWorkers::~SessionWorkers() { stop(); }

bool SessionWorkers::start() {
  interruptSignal();
  listener_.setSyncWakeUp();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kStopKey;
  epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stopEvent_.get(), &ev);
  // No EPOLLIN: a notification must not wake the watcher, only the hang-up of an empty tree.
  ev.events = 0;
  ev.data.u64 = kListenerKey;
  epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.fd(), &ev);
  {
    std::lock_guard lock(mutex_);
    if (spawnLocked(true) == nullptr) return false;
    spawnLocked(false);  // a spare, so a slow answer finds a worker ready
  }
  // The watcher may find the tree empty at once, and the event source then stops these workers
  // from its own thread: it must not read `watcher_` while this thread is still storing it.
  std::promise<void> stored;
  try {
    watcher_ = std::thread([this, ready = stored.get_future()] {
      ready.wait();
      watchLoop();
    });
  } catch (const std::system_error&) {
    stop();
    return false;
  }
  stored.set_value();
  return true;
}

unsigned SessionWorkers::workerCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<unsigned>(workers_.size());
}

SessionWorkers::Worker* SessionWorkers::spawnLocked(bool withRole) {
  if (stopping_ || workers_.size() >= maxWorkers_) return nullptr;
  auto w = std::make_unique<Worker>();
  w->timer.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  Worker* raw = w.get();
  if (raw->timer) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = raw;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, raw->timer.get(), &ev);
  }
  if (withRole) raw->turn = true;
  try {
    raw->thread = std::thread([this, raw] { workerLoop(raw); });
  } catch (const std::system_error&) {
    // Out of threads or memory: the session goes on with the workers it has.
    if (raw->timer) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, raw->timer.get(), nullptr);
    return nullptr;
  }
  raw->handle = raw->thread.native_handle();
  if (withRole) {
    receiver_ = raw;
  } else {
    idle_.push_back(raw);
  }
  workers_.push_back(std::move(w));
  return raw;
}

void SessionWorkers::passRoleLocked() {
  if (!idle_.empty()) {
    Worker* next = idle_.back();
    idle_.pop_back();
    receiver_ = next;
    next->turn = true;
    next->turn.notify_one();
    return;
  }
  spawnLocked(true);  // at the limit the role stays where it is
}

void SessionWorkers::passRoleFrom(Worker* self) {
  std::lock_guard lock(mutex_);
  if (receiver_ == self) passRoleLocked();
}

bool SessionWorkers::moreWaiting() const {
  pollfd pending{listener_.fd(), POLLIN, 0};
  return poll(&pending, 1, 0) > 0 && (pending.revents & POLLIN);
}

void SessionWorkers::workerLoop(Worker* self) {
  // Each worker owns its umask and cwd: they are switched to a session process's.
  prepareWorkerThread();
  self->interruptible.enter();
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, interruptSignal());
  pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
  bool hasRole = false;
  while (!stopping_) {
    if (!hasRole) {
      self->turn.wait(false);
      if (stopping_) break;
      self->turn = false;
      hasRole = true;
    }
    auto notif = listener_.receive();
    if (!notif) {
      if (notif.error() == EINTR || notif.error() == ENOENT) continue;
      break;  // the listener is unusable
    }
    // Calls of one thread come one at a time: while the same thread calls again and again,
    // another caller is looked for only now and then (and at once when one shows up).
    const bool sameCaller = lastCaller_.exchange(notif->pid) == notif->pid;
    if ((!sameCaller || ++sameCallerRun_ % kLookEvery == 0) && moreWaiting()) {
      passRoleFrom(self);
    }
    const std::int64_t start = nowNs();
    self->answeringSince = start;
    const bool armedHere = self->timer && !self->armed.exchange(true);
    if (armedHere) setTimer(self->timer.get(), takeOver_);
    handler_(listener_, *notif);
    self->answeringSince = 0;
    // An answer long after the previous one (a program start, a compile's opens) would leave
    // its timer to run out and wake the watcher for nothing, once per answer: it disarms it
    // instead. Answers in quick succession keep sharing one arming.
    const bool apart = start - self->lastEnd > takeOverNs();
    self->lastEnd = nowNs();
    if (armedHere && apart && self->armed.exchange(false)) {
      setTimer(self->timer.get(), std::chrono::microseconds(0));
    }
    std::lock_guard lock(mutex_);
    if (receiver_ != self) {
      hasRole = false;
      idle_.push_back(self);
    }
  }
  self->done = true;
}

void SessionWorkers::watchLoop() {
  epoll_event events[16];
  for (;;) {
    int n = epoll_wait(epoll_.get(), events, 16, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t key = events[i].data.u64;
      if (key == kStopKey) return;
      if (key == kListenerKey) {
        if (events[i].events & (EPOLLHUP | EPOLLERR)) {
          if (treeEmpty_) treeEmpty_();
          return;
        }
        continue;
      }
      // A worker's timer ran out: if its answer in progress is taking long, someone else
      // receives meanwhile; if it began later, the timer runs on for the rest of it.
      auto* w = static_cast<Worker*>(events[i].data.ptr);
      std::uint64_t expirations = 0;
      if (read(w->timer.get(), &expirations, sizeof expirations) <= 0) continue;
      // Unarmed before the look, so that an answer that begins meanwhile either sees it unarmed
      // and arms it, or is seen here.
      w->armed = false;
      const std::int64_t since = w->answeringSince;
      if (since == 0) continue;
      const auto taken = std::chrono::nanoseconds(nowNs() - since);
      std::lock_guard lock(mutex_);
      if (taken >= takeOver_) {
        if (receiver_ == w) passRoleLocked();
      } else if (!w->armed.exchange(true)) {
        setTimer(w->timer.get(),
                 std::chrono::duration_cast<std::chrono::microseconds>(takeOver_ - taken) +
                     std::chrono::microseconds(1));
      }
    }
  }
}

void SessionWorkers::stop() {
  if (stopping_.exchange(true)) return;
  std::uint64_t one = 1;
  if (write(stopEvent_.get(), &one, sizeof one) < 0) {
  }
  if (watcher_.joinable()) {
    if (watcher_.get_id() == std::this_thread::get_id()) {
      watcher_.detach();
    } else {
      watcher_.join();
    }
  }
  std::list<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
    idle_.clear();
    receiver_ = nullptr;
  }
  // A worker may be about to enter the receive call when the first signal lands: repeat until
  // each has left.
  for (auto& w : workers) {
    w->turn = true;
    w->turn.notify_one();
    while (!w->done) {
      w->interruptible.interrupt(w->handle);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    w->thread.join();
  }
}

}  // namespace tarn::platform
