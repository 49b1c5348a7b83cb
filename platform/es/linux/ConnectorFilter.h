#pragma once

#include <sys/types.h>

#include <cstddef>

#include <tl/expected.hpp>

#include "es/linux/UniqueFd.h"

namespace tarn::platform {

// A socket filter on the proc connector that lets through only the fork and exec reports of the
// processes it follows, so that the rest of the machine's programs never wake the reader.
//
// The kernel runs it in the forking process before the child can run, and there it follows the
// child of a followed process itself: a child's exec is reported even when it comes before the
// reader has read the fork. Once its set is full it lets every report through: a report of a
// followed process is never dropped.
class ConnectorFilter {
 public:
  // How many processes the set holds by default.
  static constexpr std::size_t kCapacity = 1 << 16;

  // Attaches to the connector socket `socket`; errno when the kernel refuses (no eBPF, no
  // rights), and the socket then carries every report as before.
  static tl::expected<ConnectorFilter, int> attach(int socket, std::size_t capacity = kCapacity);

  // Reports of pid pass from now on; false when the set is full (every report passes then).
  bool follow(pid_t pid) const;
  void forget(pid_t pid) const;
  // Whether every report passes because the set ran full.
  bool passesAll() const;

 private:
  ConnectorFilter(UniqueFd pids, UniqueFd full) noexcept
      : pids_(std::move(pids)), full_(std::move(full)) {}
  void passAll() const;
  UniqueFd pids_;  // hash map: followed thread group ids
  UniqueFd full_;  // array map of one word: nonzero once the set ran full
};

}  // namespace tarn::platform
