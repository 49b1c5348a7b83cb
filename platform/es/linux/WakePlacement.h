#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "es/linux/UniqueFd.h"

namespace tarn::platform {

// Where the kernel runs a process that a worker's answer wakes. Shared by the workers of all
// sessions; the policies it changes are the calling thread's own.
//
// Installing an open's descriptor wakes the waiting process with a plain wake-up, and the scheduler
// then places it on an idle processor rather than on the busy one of the worker that installed
// it, although that worker sleeps at once until the process has taken the descriptor. Where
// processors are idle, waking a halted one costs more than the rest of the answer (tens of µs on
// a virtual machine). A processor that runs only idle-policy work counts as idle to the
// scheduler, so the worker takes the idle policy for the length of that one call: the process
// is woken on the worker's processor and runs there at once.
//
// Only while the machine has idle processors (runnable tasks at most half the processors,
// looked at once per `kLookEvery`): a worker preempted in that short window is then soon picked
// up by an idle processor, whereas on a busy machine it could wait long, and nothing is gained
// there since no processor is halted. Never where a thread could not leave the idle policy again
// (no CAP_SYS_NICE, as in many containers).
class WakePlacement {
 public:
  static constexpr std::chrono::milliseconds kLookEvery{20};

  // `loadFile` in the format of /proc/loadavg; `processors` online.
  WakePlacement(const std::string& loadFile = "/proc/loadavg", long processors = 0);

  // Runs `call` (no exceptions) with the calling thread under the idle policy when that is
  // worth it now, and gives the thread its own policy back afterwards.
  template <class Call>
  auto around(Call&& call) noexcept {
    const bool lowered = lower();
    auto result = call();
    if (lowered) restore();
    return result;
  }

  // Before the answer that lets an exec go on: the woken process would preempt the worker and
  // find it runnable on its processor, and the kernel moves a process that execs beside other
  // runnable work to an idle processor (waking a halted one, then running the new program
  // cold). Under a real-time policy the worker is not preempted and goes on to its next
  // receive, where it sleeps; the process then execs alone on the processor. The worker gets
  // its own policy back when it next receives (`received`).
  void beforeExecAnswer() noexcept;
  void received() noexcept;

  // Whether the last look found idle processors (looking again when due).
  bool idleProcessors() noexcept;

 private:
  bool lower() noexcept;
  void restore() noexcept;

  UniqueFd load_;
  long processors_;
  bool mayLower_;  // the idle policy could be left again (else it is never taken)
  std::atomic<std::int64_t> nextLook_{0};  // steady clock, ns
  std::atomic<bool> idle_{false};
  std::atomic<bool> broken_{false};  // a policy could not be given back: never again
};

}  // namespace tarn::platform
