#pragma once

// The whole system as installed, for one test: the command, the daemon, the network filter and
// the shared library copied into an installation root of the test's own (so the filter takes
// that daemon as its peer), both services running as root in a runtime and audit directory of
// their own, and programs started as a user starts them, as root or as nobody.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TarnProcess.h"

namespace tarn::cli::testing {

class InstalledServices {
 public:
  enum class User { Root, Nobody };

  // `dir` holds the installation ("opt"), the runtime directory ("run") and the audit log ("log").
  explicit InstalledServices(std::filesystem::path dir)
      : dir_(std::move(dir)), root_(dir_ / "opt") {}
  ~InstalledServices() {
    for (const pid_t pid : {daemon_, filter_}) stopProcess(pid);
  }
  InstalledServices(const InstalledServices&) = delete;
  InstalledServices& operator=(const InstalledServices&) = delete;

  // Lays out the installation, with each of `programs` (a built file, its name) in its bin/, and
  // starts the services. Empty once they report healthy, else why not; `unavailable` is set when
  // the event source cannot start on this machine.
  std::string start(const std::vector<std::pair<std::string, std::string>>& programs = {}) {
    namespace fs = std::filesystem;
    for (const char* d : {"bin", "lib", "libexec", "share/tarn/policies"}) {
      fs::create_directories(root_ / d);
    }
    copy(TARN_CLI_BINARY, root_ / "bin/tarn");
    for (const auto& [from, name] : programs) copy(from, root_ / "bin" / name);
    copy(TARN_DAEMON_BINARY, root_ / "libexec/tarn-daemon");
    copy(TARN_FILTER_BINARY, root_ / "libexec/tarn-network-extension");
    copy(fs::path(TARN_FILTER_BINARY).string() + ".info.json",
         root_ / "libexec/tarn-network-extension.info.json");
    copy(TARN_SHARED_LIBRARY, root_ / "lib" / TARN_SHARED_SONAME);
    copy(fs::path(TARN_CLI_BINARY).parent_path().parent_path() /
             "share/tarn/policies/linux-base.yml",
         root_ / "share/tarn/policies/linux-base.yml");
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "log");

    filter_ = spawn({(root_ / "libexec/tarn-network-extension").string()});
    daemon_ = spawn({(root_ / "libexec/tarn-daemon").string()});
    if (!awaitAccepting((dir_ / "run/xyz.quorlin.tarn-daemon.sock").string(),
                        std::chrono::seconds(20))) {
      return "the daemon's socket takes no connections";
    }
    // Healthy once the daemon has reached the filter and its event source runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    ProcessResult status;
    do {
      status = tarn({"status"}, dir_);
      if (status.status == 0) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < deadline);
    unavailable = status.err.find("Endpoint Security: NOT AVAILABLE") != std::string::npos;
    return "the services are not healthy:\n" + status.err;
  }

  bool unavailable = false;

  // The environment of the installation's programs; `home`, when set, is their HOME.
  std::vector<std::string> env() const {
    std::map<std::string, std::optional<std::string>> changes = {
        {"TARN_RUNTIME_DIR", (dir_ / "run").string()},
        {"TARN_AUDIT_DIR", (dir_ / "log").string()},
        {"LD_LIBRARY_PATH", (root_ / "lib").string()},
        {"PATH", "/usr/bin:/bin"},
        {"TARN_LOG_STDERR", std::nullopt}};
    if (home) changes["HOME"] = home->string();
    return environmentWith(changes);
  }
  std::optional<std::filesystem::path> home;

  // The words that run a program as `user`.
  static std::vector<std::string> as(User user) {
    if (user == User::Root) return {};
    return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }

  // Starts `argv` as `user` with no output, in a process group of its own when `ownGroup`.
  pid_t spawn(const std::vector<std::string>& argv, User user = User::Root,
              bool ownGroup = false) const {
    std::vector<std::string> words = as(user);
    words.insert(words.end(), argv.begin(), argv.end());
    const auto environment = env();
    std::vector<char*> envp, args;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    for (const auto& w : words) args.push_back(const_cast<char*>(w.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
      posix_spawnattr_setpgroup(&attributes, 0);
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    }
    pid_t pid = -1;
    ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
  }

  // The installed `tarn`, run in `cwd` as `user`.
  ProcessResult tarn(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                     User user = User::Root,
                     std::chrono::seconds timeout = std::chrono::seconds(30)) const {
    std::vector<std::string> argv = as(user);
    argv.insert(argv.end(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd.string(),
                             (root_ / "bin/tarn").string()});
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, env(), "", timeout);
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path auditLog() const { return dir_ / "log" / "audit.log"; }
  pid_t daemon() const { return daemon_; }

  static void stopProcess(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

 private:
  static void copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  }

  std::filesystem::path dir_;
  std::filesystem::path root_;
  pid_t daemon_ = -1;
  pid_t filter_ = -1;
};

}  // namespace tarn::cli::testing
