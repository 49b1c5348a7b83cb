#include "es/linux/SessionWorkers.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "es/linux/CredentialScope.h"

namespace tarn::platform {
namespace {

// Interrupts a worker blocked in the receive call when the session stops; installed once,
// without SA_RESTART so that the ioctl returns EINTR.
int wakeSignal() {
  static const int sig = [] {
    int s = SIGRTMIN + 3;
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(s, &sa, nullptr);
    return s;
  }();
  return sig;
}

}  // namespace

SessionWorkers::SessionWorkers(UniqueFd listener, Handler handler, std::function<void()> treeEmpty,
                               unsigned maxWorkers)
    : listener_(std::move(listener)),
      handler_(std::move(handler)),
      treeEmpty_(std::move(treeEmpty)),
      maxWorkers_(maxWorkers < 1 ? 1 : maxWorkers),
      stopEvent_(eventfd(0, EFD_CLOEXEC)) {}

SessionWorkers::~SessionWorkers() { stop(); }

void SessionWorkers::start() {
  wakeSignal();
  listener_.setSyncWakeUp();
  {
    std::lock_guard lock(mutex_);
    spawnLocked();
    spawnLocked();
  }
  watcher_ = std::thread([this] { watchLoop(); });
}

unsigned SessionWorkers::workerCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<unsigned>(workers_.size());
}

void SessionWorkers::spawnLocked() {
  if (stopping_ || workers_.size() >= maxWorkers_) return;
  auto w = std::make_unique<Worker>();
  Worker* raw = w.get();
  ++idle_;
  raw->thread = std::thread([this, raw] { workerLoop(raw); });
  raw->handle = raw->thread.native_handle();
  workers_.push_back(std::move(w));
}

void SessionWorkers::workerLoop(Worker* self) {
  // Each worker owns its umask and cwd: they are switched to a session process's.
  prepareWorkerThread();
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, wakeSignal());
  pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
  while (!stopping_) {
    std::unique_lock receiving(receive_);
    if (stopping_) break;
    auto notif = listener_.receive();
    receiving.unlock();
    if (!notif) {
      if (notif.error() == EINTR || notif.error() == ENOENT) continue;
      break;  // the listener is unusable
    }
    {
      std::lock_guard lock(mutex_);
      if (--idle_ == 0) spawnLocked();
    }
    handler_(listener_, *notif);
    std::lock_guard lock(mutex_);
    ++idle_;
  }
  self->done = true;
}

void SessionWorkers::watchLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_.fd(), 0, 0}, {stopEvent_.get(), POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      if (treeEmpty_) treeEmpty_();
      return;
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
  }
  // A worker may be about to enter the receive call when the first signal lands: repeat until
  // each has left.
  for (auto& w : workers) {
    while (!w->done) {
      pthread_kill(w->handle, wakeSignal());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    w->thread.join();
  }
}

}  // namespace tarn::platform
