// tarn-services: starts, stops and reports the installation's services where systemd does not
// run them. Usage: tarn-services start|stop|status|run

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "services/ServiceManager.h"
#include "services/Supervisor.h"

namespace {

using namespace tarn::platform::services;

// Written by the signal handler and read through the reference given to Supervisor::run. It sits
// at file scope because a handler without captures can reach nothing else.
std::atomic<bool> stopRequested{false};

// The installation root: the parent of the directory that holds this program (libexec/).
std::string installRoot() {
  std::error_code ec;
  // The error_code overload keeps an unreadable /proc from throwing; the fixed default root is
  // used instead.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "/opt/tarn";
  // Two steps up: /opt/tarn/libexec/tarn-services gives /opt/tarn/libexec, then /opt/tarn.
  return self.parent_path().parent_path().string();
}

int runForeground(const ServiceLayout& layout) {
  // The handlers are in place before the supervisor exists, so a stop signal that arrives while it
  // starts sets the flag instead of ending the process at once.
  struct sigaction action {};
  action.sa_handler = [](int) { stopRequested = true; };
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // Writing to a pipe or socket whose reader is gone then fails with EPIPE instead of ending the
  // supervisor.
  signal(SIGPIPE, SIG_IGN);
  Supervisor supervisor(layout);
  if (const auto ran = supervisor.run(stopRequested); !ran) {
    std::fprintf(stderr, "tarn-services: %s\n", ran.error().c_str());
    return 1;
  }
  return 0;
}

// Tests the condition before the deadline, so it is tried at least once. The wait can pass the
// limit by one pause and the time one test takes.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

int start(const ServiceLayout& layout) {
  if (const auto running = runningSupervisor(layout)) {
    std::printf("tarn-services: already running (pid %d)\n", running->pid);
    return 0;
  }
  // Forks twice. The first child leaves the caller's session and exits at once, and the grandchild
  // becomes the supervisor. Not being a session leader, it cannot gain a controlling terminal by
  // opening one.
  const pid_t child = fork();
  if (child < 0) {
    std::perror("tarn-services: fork");
    return 1;
  }
  if (child == 0) {
    setsid();
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // If the caller had a standard descriptor closed, open may have returned 0, 1 or 2 itself;
    // closing that number would undo the redirection.
    if (null > 2) close(null);
    if (fork() != 0) _exit(0);  // the supervisor is adopted by init
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise be run and flushed a second time.
    _exit(runForeground(layout));
  }
  int status = 0;
  // Reaps the short-lived first child. Its status says nothing about the supervisor, so success is
  // judged by the supervisor's record appearing within ten seconds.
  waitpid(child, &status, 0);
  if (!waitFor([&] { return runningSupervisor(layout).has_value(); }, std::chrono::seconds(10))) {
    std::fprintf(stderr, "tarn-services: the supervisor did not start\n");
    return 1;
  }
  std::printf("tarn-services: started (pid %d)\n", runningSupervisor(layout)->pid);
  return 0;
}

int stop(const ServiceLayout& layout) {
  const auto running = runningSupervisor(layout);
  if (!running) {
    std::printf("tarn-services: not running\n");
    return 0;
  }
  kill(running->pid, SIGTERM);
  // Watches the process recorded before the signal instead of looking the record up again, so a
  // supervisor started meanwhile does not count as the old one still running.
  if (!waitFor([&] { return !running->alive(); }, std::chrono::seconds(15))) {
    std::fprintf(stderr, "tarn-services: the supervisor (pid %d) did not stop\n", running->pid);
    return 1;
  }
  std::printf("tarn-services: stopped\n");
  return 0;
}

int status(const ServiceLayout& layout) {
  const auto supervisor = runningSupervisor(layout);
  if (!supervisor) {
    std::printf("supervisor: not running\n");
    // The exit code tells whether the supervisor runs. A service that is down is printed but still
    // leaves the code 0.
    return 1;
  }
  std::printf("supervisor: running (pid %d)\n", supervisor->pid);
  const auto manager = supervisorManager(layout);
  for (const char* name : {kDaemonService, kNetworkFilterService}) {
    if (!std::filesystem::exists(layout.definitionPath(name))) {
      std::printf("%s: not installed\n", name);
    } else if (const auto pid = manager->runningPid(name)) {
      std::printf("%s: running (pid %d)\n", name, *pid);
    } else {
      std::printf("%s: not running\n", name);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const ServiceLayout layout = ServiceLayout::forInstallation(installRoot());
  // A missing or surplus argument becomes the empty command, which matches no branch and ends in
  // the usage message.
  const std::string command = argc == 2 ? argv[1] : "";
  if (command == "start") return start(layout);
  if (command == "stop") return stop(layout);
  if (command == "status") return status(layout);
  if (command == "run") return runForeground(layout);
  std::fprintf(stderr, "usage: tarn-services start|stop|status|run\n");
  return 64;
}
