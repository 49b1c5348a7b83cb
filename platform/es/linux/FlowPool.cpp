#include "es/linux/FlowPool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "es/linux/CredentialScope.h"

namespace tarn::platform {
namespace {

thread_local const std::atomic<bool>* tPoolStopped = nullptr;

}  // namespace

FlowPool::~FlowPool() { stop(); }

bool FlowPool::stopping() noexcept { return tPoolStopped != nullptr && *tPoolStopped; }

bool FlowPool::take(const NotifyListener& listener, const seccomp_notif& notif, uid_t owner,
                    const Work& work) {
  // The session's listener may close before the answer: the job answers through its own.
  UniqueFd own(::fcntl(listener.fd(), F_DUPFD_CLOEXEC, 0));
  if (!own) return false;
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  jobs_.push_back(Job{std::move(own), notif, owner, work});
  // Past its share it waits for one of its owner's calls to end, whose worker then takes it.
  const auto held = running_.find(owner);
  if (held != running_.end() && held->second >= maxPerOwner_) return true;
  if (idle_ == 0 && workers_.size() < maxWorkers_) {
    workers_.emplace_back([this] { run(); });
  } else {
    ready_.notify_one();
  }
  return true;
}

std::deque<FlowPool::Job>::iterator FlowPool::nextLocked() {
  return std::find_if(jobs_.begin(), jobs_.end(), [this](const Job& job) {
    const auto held = running_.find(job.owner);
    return held == running_.end() || held->second < maxPerOwner_;
  });
}

void FlowPool::run() {
  // Work may act with a process's identity, umask included: the umask must be this thread's
  // own, not the whole daemon's.
  prepareWorkerThread();
  tPoolStopped = &stopped_;
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    auto next = jobs_.end();
    ready_.wait(lock, [&] { return stopping_ || (next = nextLocked()) != jobs_.end(); });
    --idle_;
    if (stopping_) return;
    Job job = std::move(*next);
    jobs_.erase(next);
    ++running_[job.owner];
    lock.unlock();
    {
      const NotifyListener listener(std::move(job.listener));
      job.work(listener, job.notif);
    }
    lock.lock();
    if (--running_[job.owner] == 0) running_.erase(job.owner);
  }
}

void FlowPool::stop() {
  std::vector<std::thread> workers;
  std::deque<Job> left;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    stopped_ = true;
    workers.swap(workers_);
    left.swap(jobs_);
  }
  ready_.notify_all();
  for (auto& job : left) NotifyListener(std::move(job.listener)).answerErrno(job.notif.id, EPERM);
  for (auto& worker : workers) worker.join();
}

}  // namespace tarn::platform
