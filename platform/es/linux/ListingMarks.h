#pragma once

// Internal to the Linux event source: the directory listings under way in each process. A listing
// takes as many getdents calls as its entries need buffers, and is one operation: it is judged
// (and so recorded) at its first call, and a later call on the very open file that call read,
// not begun again from the start, continues it unjudged. Each listing under way holds the
// daemon's copy of that open file, which the next call reads and compares with the process's.

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "es/linux/UniqueFd.h"

namespace tarn::platform {

class ListingMarks {
 public:
  // Listings kept per process; the oldest goes first (its next call is judged again).
  static constexpr std::size_t kPerProcess = 16;

  // The copy held for the listing `pid` has under way on descriptor `fd`, taken out: a call on
  // that descriptor ends whatever it listed before. Empty when none is held.
  UniqueFd take(pid_t pid, int fd);
  // A call of `pid` on descriptor `fd` left its listing to go on; `file` is the daemon's copy of
  // the open file it read.
  void hold(pid_t pid, int fd, UniqueFd file);
  void forget(pid_t pid);

 private:
  struct Listing {
    int fd = -1;
    UniqueFd file;
  };
  mutable std::mutex mutex_;  // guards processes_
  std::unordered_map<pid_t, std::vector<Listing>> processes_;
};

}  // namespace tarn::platform
