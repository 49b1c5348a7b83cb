#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

#include <tl/expected.hpp>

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

  int fd() const noexcept { return fd_.get(); }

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
};

}  // namespace tarn::platform
