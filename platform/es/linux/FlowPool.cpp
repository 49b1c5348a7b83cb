#include "es/linux/FlowPool.h"

#include <fcntl.h>
#include <unistd.h>

#include "es/linux/CredentialScope.h"

namespace tarn::platform {
namespace {

thread_local const std::atomic<bool>* tPoolStopped = nullptr;

}  // namespace

FlowPool::~FlowPool() { stop(); }

bool FlowPool::stopping() noexcept { return tPoolStopped != nullptr && *tPoolStopped; }

bool FlowPool::take(const NotifyListener& listener, const seccomp_notif& notif, const Work& work) {
  // The session's listener may close before the answer: the job answers through its own.
  UniqueFd own(::fcntl(listener.fd(), F_DUPFD_CLOEXEC, 0));
  if (!own) return false;
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  jobs_.push_back(Job{std::move(own), notif, work});
  if (idle_ == 0 && workers_.size() < maxWorkers_) {
    workers_.emplace_back([this] { run(); });
  } else {
    ready_.notify_one();
  }
  return true;
}

void FlowPool::run() {
  // A flow's connect is made with the process's identity, umask included: the umask must be
  // this thread's own, not the whole daemon's.
  prepareWorkerThread();
  tPoolStopped = &stopped_;
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    const NotifyListener listener(std::move(job.listener));
    job.work(listener, job.notif);
    lock.lock();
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
