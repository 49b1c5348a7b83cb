#pragma once

// The real daemon, started as root for one test in a runtime and audit directory of its own.

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tarn::cli::testing {

class DaemonProcess {
 public:
  explicit DaemonProcess(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // A daemon another process of the test started: signalled, never waited for.
  DaemonProcess(std::filesystem::path dir, pid_t started)
      : dir_(std::move(dir)), pid_(started), owned_(false) {}
  ~DaemonProcess() {
    if (owned_) stop(SIGKILL);
  }

  // True once its socket takes connections. With `libraryDir`, the daemon runs on the shared
  // library there, so the installation it admits callers of is the one around that directory.
  bool start(const std::string& libraryDir = "") {
    std::filesystem::create_directories(dir_ / "run");
    const std::string runtime = "TARN_RUNTIME_DIR=" + runtimeDir();
    const std::string audit = "TARN_AUDIT_DIR=" + auditDir();
    const std::string library = "LD_LIBRARY_PATH=" + libraryDir;
    char* argv[] = {const_cast<char*>(TARN_DAEMON_BINARY), nullptr};
    char* envp[] = {const_cast<char*>(runtime.c_str()), const_cast<char*>(audit.c_str()),
                    const_cast<char*>("PATH=/usr/bin:/bin"),
                    libraryDir.empty() ? nullptr : const_cast<char*>(library.c_str()), nullptr};
    if (::posix_spawn(&pid_, TARN_DAEMON_BINARY, nullptr, nullptr, argv, envp) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepting()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    if (owned_) {
      int status;
      ::waitpid(pid_, &status, 0);
    } else {
      // Gone once its socket is: the test that started it reaps it.
      while (::kill(pid_, 0) == 0 && accepting()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    pid_ = 0;
  }

  pid_t pid() const { return pid_; }
  std::string runtimeDir() const { return (dir_ / "run").string(); }
  std::string auditDir() const { return (dir_ / "log").string(); }

 private:
  bool accepting() const {
    const std::string path = runtimeDir() + "/xyz.quorlin.tarn-daemon.sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }

  std::filesystem::path dir_;
  pid_t pid_ = 0;
  bool owned_ = true;
};

}  // namespace tarn::cli::testing
