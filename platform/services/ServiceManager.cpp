/*
 * Restarts, removes and inspects services through one interface with two implementations. One runs
 * systemctl and journalctl and turns their exit status into results. The other works on the files
 * of a ServiceLayout and signals processes itself, leaving the next start to the supervisor loop
 * that uses the same files. systemServiceManager picks between them at run time. A pid file leads
 * to a signal only after RecordedProcess confirms that the pid still has the recorded start time.
 */
#include "services/ServiceManager.h"

#include "services/ProgramRun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarn::platform::services {
namespace {

// An empty variable counts as unset. Taken literally, an empty runtime directory would turn the
// state directory into "/services" at the root.
std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// Names become parts of file paths, so a slash is refused and a leading dot rules out "." and
// "..". For example "tarn-daemon" passes, while "../x" fails at its slash. The length must be 1 to
// 64 characters.
bool validName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) {
      return false;
    }
  }
  return name.front() != '.';
}

// Runs a program with exactly `argv`, standard output captured; its exit status.
tl::expected<ProgramOutput, std::string> runCommand(const std::vector<std::string>& argv) {
  // Standard error stays the caller's, so the tool's own messages appear there and the errors
  // built here need only the status.
  return runCapturing(argv, 1, OtherStreams::inherited);
}

// A final newline adds no empty line: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Maps each service name to the unit "<name>.service". A tool that cannot be started and one that
// ends with a nonzero status both become errors, except in runningPid, where both mean no pid.
class SystemdManager final : public ServiceManager {
 public:
  tl::expected<void, std::string> restart(const std::string& name) override {
    return systemctl({"restart", unit(name)});
  }
  tl::expected<void, std::string> remove(const std::string& name) override {
    // Disabling alone would leave the running process in place; "--now" stops it as well.
    return systemctl({"disable", "--now", unit(name)});
  }
  tl::expected<std::vector<std::string>, std::string> recentLog(
      const std::string& name, std::chrono::seconds window) override {
    // The window becomes a time relative to now: one hour is passed as "--since -3600s".
    const auto result =
        runCommand({"/usr/bin/journalctl", "--no-pager", "-o", "short-iso", "-u", unit(name),
                    "--since", "-" + std::to_string(window.count()) + "s"});
    if (!result) return tl::unexpected(result.error());
    if (result->status != 0) {
      return tl::unexpected("journalctl ended with status " + std::to_string(result->status));
    }
    return splitLines(result->text);
  }
  std::optional<pid_t> runningPid(const std::string& name) override {
    const auto result =
        runCommand({"/usr/bin/systemctl", "show", "--property=MainPID", "--value", unit(name)});
    if (!result || result->status != 0) return std::nullopt;
    // systemctl prints 0 for a unit without a main process, and strtol gives 0 for text without a
    // number, so both end as no pid.
    const long pid = std::strtol(result->text.c_str(), nullptr, 10);
    return pid > 0 ? std::optional<pid_t>(static_cast<pid_t>(pid)) : std::nullopt;
  }

 private:
  static std::string unit(const std::string& name) { return name + ".service"; }
  static tl::expected<void, std::string> systemctl(std::vector<std::string> args) {
    // The absolute path serves as argv[0] and as the file to run, since posix_spawn does no PATH
    // search.
    args.insert(args.begin(), "/usr/bin/systemctl");
    const auto result = runCommand(args);
    if (!result) return tl::unexpected(result.error());
    if (result->status != 0) {
      return tl::unexpected("systemctl ended with status " + std::to_string(result->status));
    }
    return {};
  }
};

// Keeps nothing but the layout and reads the files anew on each call, so it needs no connection to
// the supervisor process.
class SupervisorManager final : public ServiceManager {
 public:
  explicit SupervisorManager(ServiceLayout layout) : layout_(std::move(layout)) {}

  // Only sends SIGTERM; the supervisor loop sees the process end and starts it again. Success
  // therefore means that the signal was sent, not that the new process is up.
  tl::expected<void, std::string> restart(const std::string& name) override {
    if (auto known = checkDefined(name); !known) return known;
    const auto process = RecordedProcess::read(layout_.pidPath(name));
    if (!process || !process->alive()) return tl::unexpected(name + " is not running");
    if (::kill(process->pid, SIGTERM) != 0) {
      return tl::unexpected(name + ": " + std::strerror(errno));
    }
    return {};
  }

  tl::expected<void, std::string> remove(const std::string& name) override {
    if (auto known = checkDefined(name); !known) return known;
    // The marker must exist before the signal goes out. In the other order the supervisor could
    // see the process end, find no marker and start the service again.
    std::ofstream marker(layout_.disabledPath(name));
    if (!marker) return tl::unexpected("cannot write " + layout_.disabledPath(name));
    marker.close();
    // The supervisor stops it on its next round; end it now as well.
    if (const auto process = RecordedProcess::read(layout_.pidPath(name));
        process && process->alive()) {
      ::kill(process->pid, SIGTERM);
    }
    return {};
  }

  tl::expected<std::vector<std::string>, std::string> recentLog(
      const std::string& name, std::chrono::seconds window) override {
    if (!validName(name)) return tl::unexpected("invalid service name: " + name);
    std::ifstream in(layout_.logPath(name));
    if (!in) return tl::unexpected("no log at " + layout_.logPath(name));
    // Lines start with their time as seconds since the epoch, then a space.
    const auto since = static_cast<long long>(std::time(nullptr)) - window.count();
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      // With the clock at 1000 and a window of 60 s, lines stamped 940 or later are kept. A line
      // that does not begin with a number reads as 0 and so counts as very old.
      const long long stamp = std::strtoll(line.c_str(), nullptr, 10);
      if (stamp >= since) lines.push_back(line);
    }
    return lines;
  }

  std::optional<pid_t> runningPid(const std::string& name) override {
    if (!validName(name)) return std::nullopt;
    const auto process = RecordedProcess::read(layout_.pidPath(name));
    if (!process || !process->alive()) return std::nullopt;
    return process->pid;
  }

 private:
  // The name is checked before it goes into a path. The error_code overload keeps exists from
  // throwing, and a failed lookup is reported as not installed.
  tl::expected<void, std::string> checkDefined(const std::string& name) {
    if (!validName(name)) return tl::unexpected("invalid service name: " + name);
    std::error_code ec;
    if (!std::filesystem::exists(layout_.definitionPath(name), ec)) {
      return tl::unexpected(name + " is not installed");
    }
    return {};
  }

  ServiceLayout layout_;
};

}  // namespace

// Gives a whole definition or an error, never a partial one: the first bad line ends the parse,
// and the message carries its number.
tl::expected<ServiceDefinition, std::string> ServiceDefinition::parse(const std::string& name,
                                                                      const std::string& text) {
  if (!validName(name)) return tl::unexpected("invalid service name: " + name);
  ServiceDefinition definition;
  definition.name = name;
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Blank lines and comments are counted too, so the reported number matches the file.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    // Only the first "=" separates key and value, so "env=A=1" gives the key "env" and the value
    // "A=1".
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
      return tl::unexpected(name + ".service:" + std::to_string(number) + ": expected key=value");
    }
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "exec") {
      if (value.empty() || value.front() != '/') {
        return tl::unexpected(name + ".service:" + std::to_string(number) +
                              ": exec must be an absolute path");
      }
      definition.executable = value;
    } else if (key == "arg") {
      definition.arguments.push_back(value);
    } else if (key == "env" && value.find('=') != std::string::npos && value.front() != '=') {
      // Kept as NAME=VALUE, the form an environment block needs. A value without "=" or with an
      // empty name does not get here and ends in the error below.
      definition.environment.push_back(value);
    } else {
      return tl::unexpected(name + ".service:" + std::to_string(number) + ": unknown key " + key);
    }
  }
  if (definition.executable.empty()) return tl::unexpected(name + ".service: no exec line");
  return definition;
}

// With neither variable set, root "/opt/tarn" gives definitions in /opt/tarn/share/services, state
// in /run/tarn/services and logs in /var/log/tarn.
ServiceLayout ServiceLayout::forInstallation(const std::string& installRoot) {
  const std::string runtime = envOr("TARN_RUNTIME_DIR", "/run/tarn");
  return ServiceLayout{installRoot + "/share/services", runtime + "/services",
                       envOr("TARN_AUDIT_DIR", "/var/log/tarn")};
}

std::string ServiceLayout::definitionPath(const std::string& name) const {
  return definitionsDir + "/" + name + ".service";
}
std::string ServiceLayout::pidPath(const std::string& name) const {
  return stateDir + "/" + name + ".pid";
}
std::string ServiceLayout::disabledPath(const std::string& name) const {
  return stateDir + "/" + name + ".disabled";
}
std::string ServiceLayout::logPath(const std::string& name) const {
  return logDir + "/" + name + ".log";
}

// lstat does not follow links, so a symbolic link at this path does not count as the directory.
bool systemdIsInit() {
  struct stat info {};
  return ::lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

std::unique_ptr<ServiceManager> supervisorManager(const ServiceLayout& layout) {
  return std::make_unique<SupervisorManager>(layout);
}

std::unique_ptr<ServiceManager> systemServiceManager(const ServiceLayout& layout) {
  if (systemdIsInit()) return std::make_unique<SystemdManager>();
  return supervisorManager(layout);
}

std::optional<RecordedProcess> RecordedProcess::of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name may hold spaces and parentheses: fields are counted after the last ")".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skipping ") " puts the stream at field 3, the process state. That is why the count below
  // starts at 3 and reaches the start time at 22.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 22) return RecordedProcess{pid, std::strtoull(field.c_str(), nullptr, 10)};
  }
  return std::nullopt;
}

std::optional<RecordedProcess> RecordedProcess::read(const std::string& pidFile) {
  std::ifstream in(pidFile);
  long long pid = 0;
  unsigned long long start = 0;
  // A missing or malformed file fails the extraction. Pids of zero or less are refused because
  // kill would take them as process groups.
  if (!(in >> pid >> start) || pid <= 0 || pid > INT32_MAX) return std::nullopt;
  return RecordedProcess{static_cast<pid_t>(pid), start};
}

// Writes a temporary file and renames it over the old one, so a reader finds either the old record
// or the new one, never half of one. The inner block closes the stream, and so flushes it, before
// the rename.
bool RecordedProcess::write(const std::string& pidFile) const {
  const std::string temporary = pidFile + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << pid << " " << startTime << "\n";
    if (!out) return false;
  }
  return std::rename(temporary.c_str(), pidFile.c_str()) == 0;
}

// Reads the start time again under the same pid; a process that has gone gives no value and counts
// as not alive.
bool RecordedProcess::alive() const {
  const auto now = of(pid);
  return now && now->startTime == startTime;
}

}  // namespace tarn::platform::services
