#pragma once

// The real daemon, started as root for one test in a runtime and audit directory of its own.
//
// The daemon admits only its own installation's programs, so the test lays one out beside the
// test program (on its file system, for hard links): the daemon and the shared library, through
// which the daemon finds its installation, the command-line program as bin/tarn, this test
// program in the place of the management app, bin/Tarn, and the session child (which runs a
// session in a process of its own) in the agent's, bin/tarn-agent: the agent of these tests
// serves from the test process. All are hard links, so the processes running from the build's
// files are the installation's own.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "TarnProcess.h"

namespace tarn::cli::testing {

class DaemonProcess {
 public:
  explicit DaemonProcess(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~DaemonProcess() {
    stop(SIGKILL);
    std::error_code ec;
    if (!installation_.empty()) std::filesystem::remove_all(installation_, ec);
  }

  // True once its socket takes connections; else `failure` says why.
  bool start() {
    if (!layOutInstallation()) return false;
    std::filesystem::create_directories(dir_ / "run");
    const std::string runtime = "TARN_RUNTIME_DIR=" + runtimeDir();
    const std::string audit = "TARN_AUDIT_DIR=" + auditDir();
    const std::string library = "LD_LIBRARY_PATH=" + (installation_ / "lib").string();
    const std::string program = (installation_ / "libexec" / "tarn-daemon").string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    char* envp[] = {const_cast<char*>(runtime.c_str()), const_cast<char*>(audit.c_str()),
                    const_cast<char*>(library.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"),
                    nullptr};
    // Its output goes to a file: a daemon that outlived a crashed test must not hold the test
    // runner's pipes open.
    const std::string output = (dir_ / "daemon.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      failure = "cannot start " + program;
      return false;
    }
    if (awaitAccepting(runtimeDir() + "/xyz.quorlin.tarn-daemon.sock", std::chrono::seconds(20))) {
      return true;
    }
    failure = "the daemon's socket takes no connections";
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

  std::string failure;

 private:
  bool layOutInstallation() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    std::string pattern = (self.parent_path() / "session-installation-XXXXXX").string();
    if (ec || ::mkdtemp(pattern.data()) == nullptr) {
      failure = "cannot make an installation beside " + self.string();
      return false;
    }
    installation_ = pattern;
    for (const char* d : {"bin", "lib", "libexec"}) fs::create_directories(installation_ / d);
    const auto link = [&](const fs::path& from, const fs::path& to) {
      fs::create_hard_link(from, to, ec);
      if (ec) failure = "cannot link " + from.string() + " as " + to.string() + ": " + ec.message();
      return !ec;
    };
    return link(self, installation_ / "bin" / "Tarn") &&
           link(TARN_CLI_BINARY, installation_ / "bin" / "tarn") &&
           link(TARN_SESSION_CHILD_BINARY, installation_ / "bin" / "tarn-agent") &&
           link(TARN_DAEMON_BINARY, installation_ / "libexec" / "tarn-daemon") &&
           link(TARN_SHARED_LIBRARY, installation_ / "lib" / TARN_SHARED_SONAME);
  }

  std::filesystem::path dir_;
  std::filesystem::path installation_;
  pid_t pid_ = 0;
};

}  // namespace tarn::cli::testing
