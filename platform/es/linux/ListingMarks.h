#pragma once

// Internal to the Linux event source: the directory listings under way in each process. A listing
// takes as many getdents calls as its entries need buffers, and is one operation: it is judged
// (and so recorded) at its first call, and a later call on the very open file that call read,
// not begun again from the start, continues it unjudged. Each listing under way holds the
// daemon's copy of that open file, which the next call reads and compares with the process's.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "es/linux/UniqueFd.h"

namespace tarn::platform {

class ListingMarks {
 public:
  // Listings kept per process; the oldest goes first (its next call is judged again).
  static constexpr std::size_t kPerProcess = 16;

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
  void hold(Process process, int fd, UniqueFd file);
  void forget(pid_t pid);

 private:
  struct Listing {
    int fd = -1;
    std::uint64_t start = 0;
    UniqueFd file;
  };
  mutable std::mutex mutex_;  // guards processes_
  std::unordered_map<pid_t, std::vector<Listing>> processes_;
};

}  // namespace tarn::platform
