#pragma once

// A real pseudo-terminal pair standing in for the user's terminal in tests: the test types
// into and reads from `master`; the program under test uses `slave`.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tarn::cli::testing {

struct PseudoTerminal {
  int master = -1;
  int slave = -1;

  PseudoTerminal() {
    winsize size{24, 80, 0, 0};
    ::openpty(&master, &slave, nullptr, nullptr, &size);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  }
  ~PseudoTerminal() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }

  void type(const std::string& text) const {
    [[maybe_unused]] ssize_t n = ::write(master, text.data(), text.size());
  }

  // What arrived on the master until `until` appears in it or the time is up.
  std::string readUntil(const std::string& until,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen.find(until) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return seen;
  }
};

}  // namespace tarn::cli::testing
