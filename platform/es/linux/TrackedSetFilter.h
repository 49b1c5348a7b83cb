#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <tl/expected.hpp>

#include "es/linux/UniqueFd.h"

namespace tarn::platform {

// A filter on the proc connector's socket, run by the kernel on each report before the report
// wakes its reader: it lets through the forks and execs of the processes in its set and drops
// those of the rest of the machine, so that a busy machine's programs cost the event source
// nothing. A fork by a process in the set puts the child in the set there and then, before the
// child runs, so that what the child does before its reader follows it is reported too.
//
// It fails open: where the set cannot take a child, the filter lets every report through from
// then on, as an unfiltered socket does. Only new processes (a thread group's first thread) are
// reported forked; a new thread's report is dropped.
class TrackedSetFilter {
 public:
  // Attaches a new filter with an empty set to `socket` (the connector's). `capacity`: how many
  // processes the set holds (0: enough for every pid the machine may give, up to a bound).
  static tl::expected<TrackedSetFilter, int> attach(int socket, std::uint32_t capacity = 0);

  // Puts `pid` in the set; false when the set cannot take it (the filter then lets everything
  // through).
  bool add(pid_t pid) noexcept;
  // Takes out of the set every process that `followed` does not name and that no longer exists
  // (a new process's pid is not touched, nor one added meanwhile). Returns how many were taken
  // out.
  std::size_t sweep(const std::function<bool(pid_t)>& followed);
  // Whether the filter lets every report through now.
  bool passesAll() const noexcept;
  // How many processes the set holds now (walks it).
  std::size_t size() const;

 private:
  TrackedSetFilter(UniqueFd pids, UniqueFd passAll, UniqueFd program)
      : pids_(std::move(pids)),
        passAll_(std::move(passAll)),
        program_(std::move(program)),
        changes_(std::make_unique<std::mutex>()) {}
  void passEverything() noexcept;

  UniqueFd pids_;     // hash map: pid -> 1
  UniqueFd passAll_;  // array map of one word: non-zero once the set could not take a child
  UniqueFd program_;
  // Between the sweep's finding a pid gone and its taking it out, the pid may be handed to a new
  // process that is then added: an add waits for the sweep's step, so it is never undone.
  std::unique_ptr<std::mutex> changes_;
};

}  // namespace tarn::platform
