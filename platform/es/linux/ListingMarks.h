#pragma once

// Internal to the Linux event source: the directory listings under way in each process. A listing
// takes as many getdents calls as its entries need buffers, and is one operation: it is judged
// (and so recorded) at its first call, and a later call that goes on from where the last one of
// that listing left off continues it unjudged.

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tarn::platform {

class ListingMarks {
 public:
  // Listings kept per process; the oldest goes first (its next call is judged again).
  static constexpr std::size_t kPerProcess = 16;

  struct Place {
    int fd = -1;  // the descriptor number the process lists
    dev_t dev = 0;
    ino_t ino = 0;     // the directory
    off_t offset = 0;  // where the listing goes on
    bool operator==(const Place&) const = default;
  };

  // True when a getdents of `pid` at `place` goes on with a listing a judged call began there: the
  // last call of that listing, on that descriptor and directory, left it at that offset. A
  // listing from the start (offset 0) is never a continuation.
  bool continues(pid_t pid, const Place& place) const;
  // A judged or continued call of `pid` on descriptor `fd` of a directory left the listing at
  // `next`, to go on from there; without `next` (the end was reached, or the call failed) the
  // listing is over.
  void leave(pid_t pid, int fd, dev_t dev, ino_t ino, std::optional<off_t> next);
  void forget(pid_t pid);

 private:
  mutable std::mutex mutex_;  // guards processes_
  std::unordered_map<pid_t, std::vector<Place>> processes_;
};

}  // namespace tarn::platform
