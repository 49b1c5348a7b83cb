#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>

#include <tl/expected.hpp>

#include "es/linux/TrackedSetFilter.h"
#include "es/linux/UniqueFd.h"

namespace tarn::platform {

// The netlink proc connector: fork, exec and exit of every process on the machine, after the
// fact. Needs CAP_NET_ADMIN in the initial namespaces.
class ProcConnector {
 public:
  struct Event {
    enum class Kind { Fork, Exec, Exit } kind;
    pid_t pid;    // the acting process (thread group); fork: the parent
    pid_t child;  // fork: the new process
    std::uint64_t at = 0;  // when the kernel sent it (CLOCK_MONOTONIC, ns)
  };

  // Opens and subscribes; errno on failure.
  static tl::expected<ProcConnector, int> open();

  // From now on the kernel drops the reports of every process but those followed (`follow`) and
  // the children they make; the errno when it could not take that filter (every report is read
  // then). `capacity`: see TrackedSetFilter.
  tl::expected<void, int> reportFollowedOnly(std::uint32_t capacity = 0);
  // Reports of `pid` reach the reader from now on (with the filter; all do without it).
  void follow(pid_t pid) noexcept;
  // Lets go of processes that are gone and not followed (with the filter).
  void forgetGone(const std::function<bool(pid_t)>& followed);
  // Whether every report reaches the reader: no filter, or one that could not follow a child.
  bool reportsAll() const noexcept { return !filter_ || filter_->passesAll(); }

  enum class ReadResult { Drained, Overflow, Failed };
  // Reads every waiting message without blocking. Overflow: events were lost (ENOBUFS) and the
  // caller must rescan what it follows.
  ReadResult read(const std::function<void(const Event&)>& sink);

 private:
  explicit ProcConnector(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  // The events of one datagram.
  static void parse(const char* buf, std::size_t length,
                    const std::function<void(const Event&)>& sink);
  UniqueFd fd_;
  std::optional<TrackedSetFilter> filter_;
};

}  // namespace tarn::platform
