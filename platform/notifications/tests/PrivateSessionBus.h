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
  // `everyUser`: processes of any user may connect (a bus connects its own user's only), for a
  // test whose programs run as another user than the test.
  explicit PrivateSessionBus(bool everyUser = false) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    // Made before the fork: the test process may have threads, so its child may not allocate.
    const std::string printAddress = "--print-address=" + std::to_string(fds[1]);
    std::string config = "--session";
    if (everyUser) {
      char path[] = "/tmp/tarn-bus-XXXXXX";
      const int file = ::mkstemp(path);
      if (file < 0) return;
      config_ = path;
      const std::string text =
          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
          "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
          "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
          "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
          "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
          "<allow own=\"*\"/></policy></busconfig>\n";
      const bool written =
          ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(file);
      if (!written) return;
      config = "--config-file=" + config_;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--nopidfile",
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
    if (!config_.empty()) ::unlink(config_.c_str());
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool running() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::string config_;
};

}  // namespace tarn::platform::testing
