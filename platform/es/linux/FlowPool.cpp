#include "es/linux/FlowPool.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include "es/linux/CredentialScope.h"
#include "es/linux/ProcessMemory.h"

namespace tarn::platform {
namespace {

thread_local const std::atomic<bool>* tPoolStopped = nullptr;

bool isInternetFamily(const ProcessMemory& memory, std::uint64_t address) {
  sa_family_t family = AF_UNSPEC;
  if (address == 0 || !memory.read(address, &family, sizeof family)) return false;
  return family == AF_INET || family == AF_INET6;
}

bool messageNamesInternetAddress(const ProcessMemory& memory, std::uint64_t header) {
  std::uint64_t name = 0;
  if (!memory.read(header + offsetof(msghdr, msg_name), &name, sizeof name)) return false;
  return isInternetFamily(memory, name);
}

}  // namespace

bool namesInternetAddress(const seccomp_notif& notif) {
  const ProcessMemory memory(static_cast<pid_t>(notif.pid));
  switch (notif.data.nr) {
    case SYS_connect:
      return isInternetFamily(memory, notif.data.args[1]);
    case SYS_sendto:
      return isInternetFamily(memory, notif.data.args[4]);
    case SYS_sendmsg:
    case SYS_sendmmsg:  // the first message's header leads an mmsghdr
      return messageNamesInternetAddress(memory, notif.data.args[1]);
    default:
      return false;
  }
}

FlowPool::~FlowPool() { stop(); }

bool FlowPool::stopping() noexcept { return tPoolStopped != nullptr && *tPoolStopped; }

bool FlowPool::take(const NotifyListener& listener, const seccomp_notif& notif, const Work& work) {
  return namesInternetAddress(notif) && takeAny(listener, notif, work);
}

bool FlowPool::takeAny(const NotifyListener& listener, const seccomp_notif& notif,
                       const Work& work) {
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
