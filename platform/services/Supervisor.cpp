/*
 * Keeps the defined services running from a single loop. Supervisor::run takes a lock, ends
 * processes left from an earlier run, then repeats a round that collects output, reaps ended
 * children, obeys disabled markers and starts what is due. Each child writes into a pipe that
 * drainOutput splits into lines for its Log. Other processes learn about the services from the pid
 * files and steer them by signals and marker files, which the loop notices on its next round.
 */
#include "services/Supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace tarn::platform::services {
namespace {

using Clock = std::chrono::steady_clock;
// The longest a round sleeps, and so roughly how late a stop request, an ended child or a new
// marker is noticed.
constexpr auto kTick = std::chrono::milliseconds(200);
constexpr auto kFirstPause = std::chrono::seconds(1);
constexpr auto kLongestPause = std::chrono::seconds(30);
// A run at least this long counts as healthy and resets the pause between starts.
constexpr auto kHealthyRun = std::chrono::seconds(60);
constexpr auto kStopGrace = std::chrono::seconds(5);

struct Running {
  pid_t pid = 0;
  int output = -1;  // read end of the service's standard output and error
  // Output after the last newline, held until the rest of its line arrives or the process ends.
  std::string partial;
  Clock::time_point started;
};

struct Service {
  ServiceDefinition definition;
  std::optional<Running> running;
  // The clock's epoch by default, so the first start is due at once.
  Clock::time_point nextStart{};
  std::chrono::seconds pause = kFirstPause;
  // Keeps an absent program from being logged anew each round; cleared once the program is there.
  bool reportedMissing = false;
};

// A service's log, bounded: past kLogBound bytes it becomes the one older file ("<name>.log.1"),
// so a service that logs without end fills at most twice the bound.
constexpr off_t kLogBound = 16 << 20;

// Opens the file for each line, so nothing has to be reopened after the file is renamed for its
// size. A line that cannot be written is dropped, and the service runs on.
class Log {
 public:
  explicit Log(std::string path) : path_(std::move(path)) {}
  // The services' output names the sessions' paths: root's alone to read, also a log that an
  // older installation left readable by all.
  void line(const std::string& text) const {
    // The size is checked before the open, so the line that follows a rename creates the new file.
    struct stat info {};
    if (::stat(path_.c_str(), &info) == 0 && info.st_size >= kLogBound) {
      ::rename(path_.c_str(), (path_ + ".1").c_str());
    }
    const int fd =
        ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      // The mode given to open applies only to a file it creates, hence the correction for an
      // existing one.
      if ((info.st_mode & 07777) != 0600) {
        ::fchmod(fd, 0600);
        ::chmod((path_ + ".1").c_str(), 0600);
      }
      const std::string record =
          std::to_string(static_cast<long long>(std::time(nullptr))) + " " + text + "\n";
      // write may take only part of the record, so the loop goes on with the rest.
      for (std::string_view rest = record; !rest.empty();) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
  }

 private:
  std::string path_;
};

bool executableInstalled(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// Starts the service with /dev/null as input and one pipe for both output streams. The read end is
// made non-blocking, since one thread serves all services and must not wait on a quiet one. A
// failed start is logged and gives no value.
std::optional<Running> spawn(const ServiceDefinition& d, const std::string& logPath) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Ignored signals stay ignored across exec, so each is put back to its default along with the
  // empty mask. The new session detaches the service from the supervisor's terminal.
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  std::vector<std::string> argv{d.executable};
  argv.insert(argv.end(), d.arguments.begin(), d.arguments.end());
  // Pointers are taken only once argv is complete, because growing the vector could move the
  // strings they point into. The same holds for env below.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The supervisor's own settings of the directories reach the services too.
  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TARN_LOG_STDERR=1"};
  for (const char* name : {"TARN_RUNTIME_DIR", "TARN_AUDIT_DIR"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  env.insert(env.end(), d.environment.begin(), d.environment.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int result =
      ::posix_spawn(&pid, d.executable.c_str(), &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipeFds[1]);
  if (result != 0) {
    ::close(pipeFds[0]);
    Log(logPath).line("supervisor: cannot start " + d.executable + ": " + std::strerror(result));
    return std::nullopt;
  }
  ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  return Running{pid, pipeFds[0], {}, Clock::now()};
}

// Reads what is there now and logs the complete lines. If partial holds "ab\ncd\nef", then "ab"
// and "cd" are logged, start ends at 6 and "ef" remains. With final set, that remainder is logged
// too.
void drainOutput(Running& r, const Log& log, bool final) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(r.output, buffer, sizeof buffer);
    if (n <= 0) break;
    r.partial.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t start = 0;
  for (auto end = r.partial.find('\n'); end != std::string::npos;
       end = r.partial.find('\n', start)) {
    log.line(r.partial.substr(start, end - start));
    start = end + 1;
  }
  r.partial.erase(0, start);
  if (final && !r.partial.empty()) {
    log.line(r.partial);
    r.partial.clear();
  }
}

// Blocks until the child is reaped, for about kStopGrace before SIGKILL. An unreaped child keeps
// its pid, so the signals cannot hit another process. Removing the pid file is left to the caller.
void stopProcess(Service& s, const Log& log) {
  if (!s.running) return;
  ::kill(s.running->pid, SIGTERM);
  const auto deadline = Clock::now() + kStopGrace;
  int status = 0;
  while (::waitpid(s.running->pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(s.running->pid, SIGKILL);
      ::waitpid(s.running->pid, &status, 0);
      break;
    }
    // Emptying the pipe while waiting matters: a child blocked on a full pipe could not finish its
    // shutdown.
    drainOutput(*s.running, log, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  drainOutput(*s.running, log, true);
  ::close(s.running->output);
  s.running.reset();
}

// A definition that does not parse is logged under its own name and left out, without holding up
// the others. A directory that cannot be opened gives an empty map.
std::map<std::string, Service> loadDefinitions(const ServiceLayout& layout) {
  std::map<std::string, Service> services;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(layout.definitionsDir, ec)) {
    if (entry.path().extension() != ".service") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string name = entry.path().stem().string();
    if (auto definition = ServiceDefinition::parse(name, text.str())) {
      Service service;
      service.definition = std::move(*definition);
      services.emplace(name, std::move(service));
    } else {
      Log(layout.logPath(name)).line("supervisor: " + definition.error());
    }
  }
  return services;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::string supervisorPidPath(const ServiceLayout& layout) {
  return layout.stateDir + "/supervisor.pid";
}

// A pid file left by a killed supervisor gives no value, since its process is no longer alive.
std::optional<RecordedProcess> runningSupervisor(const ServiceLayout& layout) {
  const auto process = RecordedProcess::read(supervisorPidPath(layout));
  if (!process || !process->alive()) return std::nullopt;
  return process;
}

tl::expected<void, std::string> Supervisor::run(const std::atomic<bool>& stop) {
  std::error_code ec;
  // Errors are not examined here; without the state directory the open of the lock file below
  // fails and reports it.
  std::filesystem::create_directories(layout_.stateDir, ec);
  std::filesystem::create_directories(layout_.logDir, ec);
  const std::string lockPath = layout_.stateDir + "/supervisor.lock";
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return tl::unexpected(lockPath + ": " + std::strerror(errno));
  // The kernel drops the lock when its holder dies, so a leftover lock file does no harm.
  // O_CLOEXEC keeps services from inheriting the lock and holding it on.
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock);
    return tl::unexpected(std::string("another supervisor is running"));
  }
  // Recorded only under the lock, so a second supervisor that is turned away cannot overwrite it.
  // At the end the file is removed before the lock is released, for the same reason.
  const auto self = RecordedProcess::of(::getpid());
  if (self) self->write(supervisorPidPath(layout_));

  // Definitions are read once per run; later changes to them take effect with the next run.
  auto services = loadDefinitions(layout_);
  // Processes left by a supervisor that was killed: end them before starting anew.
  for (auto& [name, service] : services) {
    if (const auto left = RecordedProcess::read(layout_.pidPath(name)); left && left->alive()) {
      ::kill(left->pid, SIGTERM);
      // These are not this process's children, so waitpid cannot wait for them. Instead alive() is
      // polled 250 times at 20 ms, about 5 s, before SIGKILL.
      for (int i = 0; i < 250 && left->alive(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (left->alive()) ::kill(left->pid, SIGKILL);
    }
    ::unlink(layout_.pidPath(name).c_str());
  }

  while (!stop) {
    // The poll is only a sleep that output can cut short. Its results are not looked at, because
    // the pass below drains each running service anyway.
    std::vector<pollfd> fds;
    for (auto& [name, s] : services) {
      if (s.running) fds.push_back({s.running->output, POLLIN, 0});
    }
    ::poll(fds.data(), fds.size(), static_cast<int>(kTick.count()));

    for (auto& [name, s] : services) {
      const Log log(layout_.logPath(name));
      const bool disabled = exists(layout_.disabledPath(name));
      if (s.running) {
        drainOutput(*s.running, log, false);
        int status = 0;
        const pid_t ended = ::waitpid(s.running->pid, &status, WNOHANG);
        if (ended == s.running->pid) {
          // Collects what the child wrote between the drain above and its end, and the last line
          // if it has no newline.
          drainOutput(*s.running, log, true);
          ::close(s.running->output);
          const bool healthy = Clock::now() - s.running->started >= kHealthyRun;
          s.running.reset();
          ::unlink(layout_.pidPath(name).c_str());
          log.line(WIFEXITED(status)
                       ? "supervisor: exited with status " + std::to_string(WEXITSTATUS(status))
                       : "supervisor: ended by signal " + std::to_string(WTERMSIG(status)));
          // The pause doubles before it is used: quick failures wait 2, 4, 8, 16 and then 30 s.
          // After a healthy run the service is due again at once.
          s.pause = healthy ? kFirstPause : std::min(s.pause * 2, kLongestPause);
          s.nextStart = Clock::now() + (healthy ? std::chrono::seconds(0) : s.pause);
        } else if (disabled) {
          stopProcess(s, log);
          ::unlink(layout_.pidPath(name).c_str());
          log.line("supervisor: stopped, the service is disabled");
        }
        // A restart waits for a later round, which looks for the disabled marker again first.
        continue;
      }
      if (disabled || Clock::now() < s.nextStart) continue;
      if (!executableInstalled(s.definition.executable)) {
        if (!s.reportedMissing) log.line("supervisor: " + s.definition.executable + " is absent");
        s.reportedMissing = true;
        continue;
      }
      s.reportedMissing = false;
      s.running = spawn(s.definition, layout_.logPath(name));
      if (!s.running) {
        // A failed spawn waits the current pause without doubling it.
        s.nextStart = Clock::now() + s.pause;
        continue;
      }
      // The start time is stored with the pid, so that later readers can tell this process from
      // another that reuses the number.
      if (const auto recorded = RecordedProcess::of(s.running->pid)) {
        recorded->write(layout_.pidPath(name));
      }
      log.line("supervisor: started as pid " + std::to_string(s.running->pid));
    }
  }

  // Services are stopped one after another, so the grace periods can add up.
  for (auto& [name, s] : services) {
    const Log log(layout_.logPath(name));
    if (s.running) {
      stopProcess(s, log);
      log.line("supervisor: stopped");
    }
    ::unlink(layout_.pidPath(name).c_str());
  }
  ::unlink(supervisorPidPath(layout_).c_str());
  ::close(lock);
  return {};
}

}  // namespace tarn::platform::services
