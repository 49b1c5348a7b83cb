#include "es/linux/WakePlacement.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace tarn::platform {
namespace {

// The calling thread's own policy, learnt the first time it is lowered.
constexpr int kUnknown = -2;
thread_local int tPolicy = kUnknown;
thread_local bool tRaised = false;

// The thread's own policy, when it is one that may be changed and given back.
bool ownPolicyKnown() {
  if (tPolicy == kUnknown) tPolicy = sched_getscheduler(0);
  return tPolicy == SCHED_OTHER || tPolicy == SCHED_BATCH;
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether a thread of this process may leave the idle policy again: that takes CAP_SYS_NICE
// (absent in many containers, even for root) or a nice limit that allows nice 0.
bool mayLeaveIdlePolicy() {
  rlimit nice{};
  if (getrlimit(RLIMIT_NICE, &nice) == 0 &&
      (nice.rlim_cur == RLIM_INFINITY || nice.rlim_cur >= 20)) {
    return true;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2] = {};
  if (syscall(SYS_capget, &header, caps) != 0) return false;
  return (caps[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32))) != 0;
}

long processorsOnline() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return sysconf(_SC_NPROCESSORS_ONLN);
}

}  // namespace

WakePlacement::WakePlacement(const std::string& loadFile, long processors)
    : load_(open(loadFile.c_str(), O_RDONLY | O_CLOEXEC)),
      processors_(processors > 0 ? processors : processorsOnline()),
      mayLower_(mayLeaveIdlePolicy()) {}

bool WakePlacement::idleProcessors() noexcept {
  const std::int64_t now = nowNs();
  if (now < nextLook_.load(std::memory_order_relaxed)) return idle_.load(std::memory_order_relaxed);
  nextLook_.store(now + std::chrono::nanoseconds(kLookEvery).count(), std::memory_order_relaxed);
  // "0.52 0.58 0.59 2/467 12345": the fourth field counts the runnable tasks, the reader too.
  char text[128];
  const ssize_t n = load_ ? pread(load_.get(), text, sizeof text - 1, 0) : -1;
  bool idle = false;
  if (n > 0) {
    text[n] = '\0';
    const char* p = text;
    for (int spaces = 0; *p && spaces < 3; ++p) spaces += *p == ' ';
    char* end = nullptr;
    const long runnable = std::strtol(p, &end, 10);
    idle = end != p && *end == '/' && runnable > 0 && runnable * 2 <= processors_;
  }
  idle_.store(idle, std::memory_order_relaxed);
  return idle;
}

bool WakePlacement::lower() noexcept {
  if (!mayLower_ || broken_.load(std::memory_order_relaxed) || !idleProcessors() ||
      !ownPolicyKnown()) {
    return false;
  }
  sched_param none{};
  return sched_setscheduler(0, SCHED_IDLE, &none) == 0;
}

void WakePlacement::beforeExecAnswer() noexcept {
  if (tRaised || broken_.load(std::memory_order_relaxed) || !ownPolicyKnown()) return;
  sched_param lowest{};
  lowest.sched_priority = 1;
  tRaised = sched_setscheduler(0, SCHED_FIFO, &lowest) == 0;
}

void WakePlacement::received() noexcept {
  if (!tRaised) return;
  tRaised = false;
  restore();
}

void WakePlacement::restore() noexcept {
  sched_param none{};
  if (sched_setscheduler(0, tPolicy, &none) != 0) broken_.store(true);
}

}  // namespace tarn::platform
