#pragma once

// A dbus-daemon of a test's own: a private session bus that goes away with the fixture.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tarn::platform::testing {

class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    // Made before the fork: the test process may have threads, so its child may not allocate.
    const std::string printAddress = "--print-address=" + std::to_string(fds[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
               printAddress.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
      address_.append(buffer, static_cast<std::size_t>(n));
      if (address_.find('\n') != std::string::npos) break;
    }
    ::close(fds[0]);
    if (auto nl = address_.find('\n'); nl != std::string::npos) address_.resize(nl);
  }
  ~PrivateSessionBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool running() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace tarn::platform::testing
