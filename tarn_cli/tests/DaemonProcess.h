#pragma once

// The real daemon, started as root for one test in a runtime and audit directory of its own.
//
// The daemon admits only the programs of its installation, which it finds beside the shared
// library it runs on. It runs on a copy of the library in an installation laid out for the test,
// whose programs are hard links of the command-line program and of this test program (as the
// app's name), so that both reach it as they are.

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
  ~DaemonProcess() { stop(SIGKILL); }

  // Whether the installation can be laid out: its programs must be hard links.
  bool install() {
    namespace fs = std::filesystem;
    const fs::path root = dir_ / "installation";
    fs::create_directories(root / "bin");
    fs::create_directories(root / "lib");
    std::error_code ec;
    fs::copy_file(TARN_SHARED_LIBRARY, root / "lib" / TARN_SHARED_SONAME, ec);
    if (ec) return false;
    fs::create_hard_link(TARN_CLI_BINARY, root / "bin" / "tarn", ec);
    if (ec) return false;
    fs::create_hard_link(fs::read_symlink("/proc/self/exe"), root / "bin" / "Tarn", ec);
    if (ec) return false;
    library_ = (root / "lib").string();
    return true;
  }

  // True once its socket takes connections.
  bool start() {
    std::filesystem::create_directories(dir_ / "run");
    const std::string runtime = "TARN_RUNTIME_DIR=" + runtimeDir();
    const std::string audit = "TARN_AUDIT_DIR=" + auditDir();
    const std::string library = "LD_LIBRARY_PATH=" + library_;
    char* argv[] = {const_cast<char*>(TARN_DAEMON_BINARY), nullptr};
    char* envp[] = {const_cast<char*>(runtime.c_str()), const_cast<char*>(audit.c_str()),
                    const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>(library.c_str()),
                    nullptr};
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
    int status;
    ::waitpid(pid_, &status, 0);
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
  std::string library_;  // empty: the daemon's own
  pid_t pid_ = 0;
};

}  // namespace tarn::cli::testing
