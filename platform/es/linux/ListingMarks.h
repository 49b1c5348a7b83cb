#pragma once

// Internal to the Linux event source: the directory listings under way in each process. A listing
// takes as many getdents calls as its entries need buffers, and is one operation: it is judged
// (and so recorded) at its first call, and a later call on the very open file that call read,
// not begun again from the start, continues it unjudged. Each listing under way holds the
// daemon's copy of that open file, which the next call reads and compares with the process's.
// A process may close its descriptor before the end of a listing: a copy left unused for
// `kIdle` is let go, so that the daemon keeps no file system busy for long (an unmount).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "es/linux/UniqueFd.h"

namespace tarn::platform {

class ListingMarks {
 public:
  using Clock = std::chrono::steady_clock;
  // Listings kept per process; the oldest goes first (its next call is judged again).
  static constexpr std::size_t kPerProcess = 16;
  // A listing not gone on with for this long is over (its next call is judged again).
  static constexpr std::chrono::seconds kIdle{5};

  // A process: its pid, and its start time (a reused pid is another process, which may be
  // another session's and hold the same open file).
  struct Process {
    pid_t pid = 0;
    std::uint64_t start = 0;
  };
  // The copy held for the listing `process` has under way on descriptor `fd`, taken out: a call
  // on that descriptor ends whatever it listed before. Empty when none is held.
  UniqueFd take(Process process, int fd);
  // A call of `process` on descriptor `fd` left its listing to go on; `file` is the daemon's
  // copy of the open file it read.
  void hold(Process process, int fd, UniqueFd file, Clock::time_point now = Clock::now());
  void forget(pid_t pid);
  // Lets go of the listings left unused for `kIdle`; looks at most once a second.
  void sweep(Clock::time_point now = Clock::now());

 private:
  struct Listing {
    int fd = -1;
    std::uint64_t start = 0;
    UniqueFd file;
    Clock::time_point used;
  };
  mutable std::mutex mutex_;  // guards processes_
  std::unordered_map<pid_t, std::vector<Listing>> processes_;
  std::atomic<Clock::rep> nextSweep_{0};  // a time_since_epoch count of Clock
};

}  // namespace tarn::platform
