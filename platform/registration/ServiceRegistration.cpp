/*
 * Reads and changes how an installation's services start, in two halves. The calling app's half
 * builds AppService, FilterManager and ExtensionActivation objects: SystemAppService reads its
 * status directly but sends changes to the PrivilegedRunner as argument lists, while
 * AgentAppService edits the user's autostart entry itself. The half in namespace privileged does
 * the root work and checks the unit name before it touches anything. SystemAppService::status and
 * the privileged functions both branch on systemdIsInit() and must agree on unit names and layout
 * paths, since the one reads what the others leave behind.
 */
#include "registration/ServiceRegistration.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "services/ServiceManager.h"
#include "services/Supervisor.h"

namespace tarn::platform {
namespace {

using services::ServiceLayout;

// Uses lstat, so a symbolic link counts as present even when its target is gone.
bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The unit name becomes part of paths and of commands run as root, so the privileged functions
// accept these two names and nothing else.
bool knownUnit(const std::string& unit) {
  return unit == kDaemonServiceUnit || unit == kFilterServiceUnit;
}

// With root "/opt/tarn" and unit "tarn-daemon" this is "/opt/tarn/libexec/tarn-daemon"; status()
// and registerService must both use it to mean the same file.
std::string unitExecutable(const std::string& installRoot, const std::string& unit) {
  return installRoot + "/libexec/" + unit;
}

// Writes `text` to `path` through a new file in the same directory and a rename; never follows
// a link at the temporary name.
tl::expected<void, std::string> writeAtomically(const std::string& path, const std::string& text,
                                                mode_t mode) {
  // The temporary file must be in the target's directory because rename cannot cross file systems.
  // The process id keeps two processes from choosing the same name, and O_EXCL refuses a name that
  // already exists.
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return tl::unexpected(temporary + ": " + std::strerror(errno));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The mode given to open is cut by the umask: 0644 under umask 077 would create 0600. fchmod
  // sets the exact mode before the rename makes the file visible under its final name.
  const bool closed = ::fchmod(fd, mode) == 0 && ::close(fd) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved before unlink, which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::unlink(temporary.c_str());
    return tl::unexpected(path + ": " + why);
  }
  return {};
}

// For commands where only success matters: a nonzero exit becomes an error naming the program,
// such as "/usr/bin/systemctl ended with status 1". The captured error text is not passed on.
tl::expected<void, std::string> run(const std::vector<std::string>& argv) {
  const auto result = runProgram(argv);
  if (!result) return tl::unexpected(result.error());
  if (result->status != 0) {
    return tl::unexpected(argv.front() + " ended with status " + std::to_string(result->status));
  }
  return {};
}

// Status needs no administrator, so it is read in this process; both changes go through runner_
// and may therefore wait for the user's answer.
class SystemAppService final : public AppService {
 public:
  SystemAppService(std::string installRoot, std::string unit,
                   std::shared_ptr<PrivilegedRunner> runner)
      : installRoot_(std::move(installRoot)), unit_(std::move(unit)), runner_(std::move(runner)) {}

  AppServiceStatus status() override {
    if (services::systemdIsInit()) {
      const auto r =
          runProgram({"/usr/bin/systemctl", "is-enabled", "--quiet", unit_ + ".service"});
      // A systemctl that could not be run reads as notRegistered too, because status() has no way
      // to return an error.
      return r && r->status == 0 ? AppServiceStatus::enabled : AppServiceStatus::notRegistered;
    }
    const auto layout = ServiceLayout::forInstallation(installRoot_);
    // The disabled mark outweighs the definition: a unit with both files is notRegistered. Only a
    // unit that is defined and not disabled goes on to the check of its executable, which
    // separates enabled from notFound.
    if (!exists(layout.definitionPath(unit_)) || exists(layout.disabledPath(unit_))) {
      return AppServiceStatus::notRegistered;
    }
    return exists(unitExecutable(installRoot_, unit_)) ? AppServiceStatus::enabled
                                                       : AppServiceStatus::notFound;
  }
  tl::expected<void, std::string> registerService() override {
    return runner_->run({"register", unit_});
  }
  tl::expected<void, std::string> unregister() override {
    return runner_->run({"unregister", unit_});
  }

 private:
  std::string installRoot_;
  std::string unit_;
  std::shared_ptr<PrivilegedRunner> runner_;
};

std::string autostartPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // The XDG rules ignore a relative path here, so a value such as "conf" falls back to
  // $HOME/.config just as an unset variable does.
  if (config != nullptr && *config == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : "") + "/.config";
  }
  return base + "/autostart/tarn-agent.desktop";
}

// This user's processes running `program`.
std::vector<pid_t> processesOf(const std::string& program) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Keeps purely numeric names: "1234" passes, "self" parses as 0 and "12ab" stops at 'a', so
    // both are skipped.
    if (pid <= 0 || *end != '\0') continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    struct stat info {};
    // A process can end between readdir and stat; that failure just skips the entry.
    if (::stat(base.c_str(), &info) != 0 || info.st_uid != ::getuid()) continue;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(base + "/exe", ec);
    // The whole path is compared, so a program of the same name from another installation does not
    // match.
    if (!ec && exe == program) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

// Starts `program` apart from this process: its own session, no terminal, standard streams on
// /dev/null, adopted by init.
tl::expected<void, std::string> startDetached(const std::string& program) {
  // Forks twice. The first child leaves the caller's session and exits at once; the second runs
  // the program, and since it does not lead the new session it cannot gain a controlling terminal
  // by opening one.
  const pid_t child = ::fork();
  if (child < 0) return tl::unexpected(std::string(std::strerror(errno)));
  if (child == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // The middle process leaves through _exit, which skips the atexit handlers and stdio buffers
    // it inherited from the parent.
    if (::fork() != 0) ::_exit(0);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  int status = 0;
  // Reaps the middle process so that it does not stay a zombie; the wait is short because that
  // process does not wait for the program. A signal can interrupt waitpid, hence the retry on
  // EINTR.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

// Works entirely with the user's own rights: the entry lies in the user's configuration directory
// and the processes it signals belong to that user, so no PrivilegedRunner is involved.
class AgentAppService final : public AppService {
 public:
  explicit AgentAppService(std::string installRoot)
      : program_(std::move(installRoot) + "/bin/" + kAgentProgram) {}

  AppServiceStatus status() override {
    if (!exists(autostartPath())) return AppServiceStatus::notRegistered;
    return exists(program_) ? AppServiceStatus::enabled : AppServiceStatus::notFound;
  }

  tl::expected<void, std::string> registerService() override {
    // Checked before anything is written, so a missing program leaves no autostart entry pointing
    // at it.
    if (::access(program_.c_str(), X_OK) != 0) return tl::unexpected(program_ + " is absent");
    const std::string path = autostartPath();
    std::error_code ec;
    // The error code is not examined: if the directory could not be made, writeAtomically fails on
    // its temporary file and reports that.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const std::string entry =
        "[Desktop Entry]\nType=Application\nName=TarnAgent\n"
        "Comment=Notifications and decisions for tarn sessions\nExec=" +
        program_ + "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
    if (auto written = writeAtomically(path, entry, 0644); !written) return written;
    // Registering again rewrites the entry but does not start a second agent beside a running one.
    if (!processesOf(program_).empty()) return {};
    return startDetached(program_);
  }

  tl::expected<void, std::string> unregister() override {
    // A missing entry is the wanted state already, so unregistering twice succeeds.
    if (::unlink(autostartPath().c_str()) != 0 && errno != ENOENT) {
      return tl::unexpected(autostartPath() + ": " + std::strerror(errno));
    }
    auto running = processesOf(program_);
    for (const pid_t pid : running) ::kill(pid, SIGTERM);
    // Gives the agents up to 100 x 20 ms, about two seconds, to end after SIGTERM, and leaves
    // early once a fresh scan finds none.
    for (int i = 0; i < 100 && !running.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      running = processesOf(program_);
    }
    return {};
  }

 private:
  std::string program_;
};

// The content filter is the installation's network-filter service: configured and enabled while
// that service is registered, as the daemon and `tarn status` read it too.
class ServiceFilterManager final : public FilterManager {
 public:
  ServiceFilterManager(std::string installRoot, std::shared_ptr<PrivilegedRunner> runner)
      : service_(installRoot, kFilterServiceUnit, runner), runner_(std::move(runner)) {}

  // Only the status enabled fills the configuration in; notRegistered and notFound both yield the
  // default one, with no provider and enabled false. The load itself does not fail.
  tl::expected<FilterConfiguration, std::string> loadFromPreferences() override {
    FilterConfiguration c;
    if (service_.status() == AppServiceStatus::enabled) {
      ensureProviderConfiguration(c);
      c.enabled = true;
    }
    return c;
  }

  // Only `enabled` is acted on. The other fields are not stored; loadFromPreferences rebuilds them
  // from the service's status.
  tl::expected<void, std::string> saveToPreferences(const FilterConfiguration& c) override {
    return runner_->run({"filter", c.enabled ? "enable" : "disable"});
  }

 private:
  // Declared before runner_ so that it is initialised first: the constructor copies the shared
  // pointer into it and then moves the same pointer into runner_. In the other order the service
  // would receive an empty runner.
  SystemAppService service_;
  std::shared_ptr<PrivilegedRunner> runner_;
};

class ServiceExtensionActivation final : public ExtensionActivation {
 public:
  explicit ServiceExtensionActivation(std::shared_ptr<AppService> service)
      : service_(std::move(service)) {}
  void submit(Post post, std::function<void(ExtensionActivationResult)> report) override {
    // registerService may block while the administrator is asked, so it gets its own thread. The
    // lambda holds its own copies and no `this`, so the activation object may be destroyed while
    // the detached thread still runs.
    std::thread([service = service_, post = std::move(post), report = std::move(report)] {
      const auto registered = service->registerService();
      ExtensionActivationResult result;
      // The result starts as Kind::success, so only a failure has to be filled in.
      if (!registered) result = {ExtensionActivationResult::Kind::failure, registered.error()};
      post([report, result] { report(result); });
    }).detach();
  }

 private:
  std::shared_ptr<AppService> service_;
};

}  // namespace

std::unique_ptr<AppService> systemAppService(const std::string& installRoot, std::string unit,
                                             std::shared_ptr<PrivilegedRunner> runner) {
  return std::make_unique<SystemAppService>(installRoot, std::move(unit), std::move(runner));
}

std::unique_ptr<AppService> agentAppService(const std::string& installRoot) {
  return std::make_unique<AgentAppService>(installRoot);
}

std::unique_ptr<FilterManager> serviceFilterManager(const std::string& installRoot,
                                                    std::shared_ptr<PrivilegedRunner> runner) {
  return std::make_unique<ServiceFilterManager>(installRoot, std::move(runner));
}

std::unique_ptr<ExtensionActivation> serviceExtensionActivation(
    std::shared_ptr<AppService> filterService) {
  return std::make_unique<ServiceExtensionActivation>(std::move(filterService));
}

namespace privileged {

// Refuses anything but a regular file, then walks up to the root: for
// "/opt/tarn/libexec/tarn-daemon" it tests the file, /opt/tarn/libexec, /opt/tarn, /opt and /. The
// directories matter because whoever can write to one can replace what lies below it.
tl::expected<void, std::string> checkRootOwned(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return tl::unexpected(path + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return tl::unexpected(path + " is not a regular file");
  std::filesystem::path at(path);
  for (;;) {
    if (::lstat(at.c_str(), &info) != 0) {
      return tl::unexpected(at.string() + ": " + std::strerror(errno));
    }
    // Mode 0755 passes and 0775 fails on the group bit. As lstat does not follow links and Linux
    // gives links mode 0777, a symbolic link among the directories is refused as well.
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return tl::unexpected(at.string() + " may be changed by others than root");
    }
    if (at == at.root_path() || !at.has_parent_path()) break;
    at = at.parent_path();
  }
  return {};
}

tl::expected<void, std::string> registerService(const std::string& installRoot,
                                                const std::string& unit) {
  if (!knownUnit(unit)) return tl::unexpected("unknown service: " + unit);
  const std::string executable = unitExecutable(installRoot, unit);
  // Must come before the path is written into a definition, because the service manager will later
  // start that file.
  if (auto sound = checkRootOwned(executable); !sound) return sound;
  if (services::systemdIsInit()) {
    const std::string text = "[Unit]\nDescription=tarn " + unit +
                             "\nAfter=network.target\n\n[Service]\nExecStart=" + executable +
                             "\nEnvironment=TARN_LOG_STDERR=1\nRestart=always\nRestartSec=1\n\n"
                             "[Install]\nWantedBy=multi-user.target\n";
    if (auto w = writeAtomically("/etc/systemd/system/" + unit + ".service", text, 0644); !w) {
      return w;
    }
    // systemd must reread its unit files before enable, or it could act on its earlier view of the
    // unit.
    if (auto r = run({"/usr/bin/systemctl", "daemon-reload"}); !r) return r;
    return run({"/usr/bin/systemctl", "enable", "--now", unit + ".service"});
  }
  const auto layout = ServiceLayout::forInstallation(installRoot);
  std::error_code ec;
  std::filesystem::create_directories(layout.definitionsDir, ec);
  std::filesystem::create_directories(layout.stateDir, ec);
  const std::string definition = "exec=" + executable + "\n";
  // A file that is missing or cannot be opened leaves `text` empty, which differs from any
  // definition and so counts as new.
  std::ifstream current(layout.definitionPath(unit));
  std::stringstream text;
  text << current.rdbuf();
  const bool newDefinition = text.str() != definition;
  if (newDefinition) {
    if (auto w = writeAtomically(layout.definitionPath(unit), definition, 0644); !w) return w;
  }
  // Lifts an earlier disabling, without which status() would still say notRegistered. No such file
  // is the usual case and no error.
  if (::unlink(layout.disabledPath(unit).c_str()) != 0 && errno != ENOENT) {
    return tl::unexpected(layout.disabledPath(unit) + ": " + std::strerror(errno));
  }
  // The supervisor is run from here with root's rights, so it gets the same check as the service.
  const std::string supervisor = installRoot + "/libexec/tarn-services";
  if (auto sound = checkRootOwned(supervisor); !sound) return sound;
  // The supervisor reads the definitions as it starts.
  if (services::runningSupervisor(layout) && newDefinition) {
    if (auto stopped = run({supervisor, "stop"}); !stopped) return stopped;
  }
  // Asked again because the stop above may have changed the answer. With an unchanged definition
  // and a running supervisor, neither stop nor start is run.
  if (!services::runningSupervisor(layout)) return run({supervisor, "start"});
  return {};
}

// Under systemd the unit is disabled and stopped but its file stays in /etc/systemd/system, so
// registering later simply rewrites it. Elsewhere the removal is left to the supervisor's manager.
tl::expected<void, std::string> unregisterService(const std::string& installRoot,
                                                  const std::string& unit) {
  if (!knownUnit(unit)) return tl::unexpected("unknown service: " + unit);
  if (services::systemdIsInit()) {
    return run({"/usr/bin/systemctl", "disable", "--now", unit + ".service"});
  }
  const auto layout = ServiceLayout::forInstallation(installRoot);
  std::error_code ec;
  std::filesystem::create_directories(layout.stateDir, ec);
  return services::supervisorManager(layout)->remove(unit);
}

// Turning the filter on or off is the same as registering or unregistering its unit, which is why
// ServiceFilterManager can read the setting back from the service's status.
tl::expected<void, std::string> setFilterEnabled(const std::string& installRoot, bool enabled) {
  return enabled ? registerService(installRoot, kFilterServiceUnit)
                 : unregisterService(installRoot, kFilterServiceUnit);
}

}  // namespace privileged
}  // namespace tarn::platform
