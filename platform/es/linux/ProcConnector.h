#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>

#include <tl/expected.hpp>

#include "es/linux/ConnectorFilter.h"
#include "es/linux/UniqueFd.h"

namespace tarn::platform {

// The netlink proc connector: fork, exec and exit of the processes it follows, after the fact.
// Needs CAP_NET_ADMIN in the initial namespaces. Where the kernel takes no socket filter it
// reports every process on the machine, and the caller picks out its own.
class ProcConnector {
 public:
  struct Event {
    enum class Kind { Fork, Exec, Exit } kind;
    pid_t pid;    // the acting process (thread group); fork: the parent
    pid_t child;  // fork: the new process
  };

  // Opens and subscribes; errno on failure. `followed`: how many processes its filter follows
  // before it lets every report through.
  static tl::expected<ProcConnector, int> open(std::size_t followed = ConnectorFilter::kCapacity);

  int fd() const noexcept { return fd_.get(); }

  // Reports of pid, and of the children it makes from now on, are read from now on.
  void follow(pid_t pid) const;
  // pid is no longer followed (gone, or never to be followed).
  void forget(pid_t pid) const;
  // Whether reports of processes not followed are dropped before they are read.
  bool filtered() const noexcept { return filter_.has_value(); }

  enum class ReadResult { Drained, Overflow, Failed };
  // Reads every waiting message without blocking. Overflow: events were lost (ENOBUFS) and the
  // caller must rescan what it follows.
  ReadResult read(const std::function<void(const Event&)>& sink);

 private:
  ProcConnector(UniqueFd fd, std::optional<ConnectorFilter> filter) noexcept
      : fd_(std::move(fd)), filter_(std::move(filter)) {}
  // The events of one datagram.
  static void parse(const char* buf, std::size_t length,
                    const std::function<void(const Event&)>& sink);
  UniqueFd fd_;
  std::optional<ConnectorFilter> filter_;
};

}  // namespace tarn::platform
