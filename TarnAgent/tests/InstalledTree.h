#pragma once

// An installation root of a test's own: the built programs copied in as installed (so that each
// takes the others as its peers), started in a runtime and audit directory of the test, and
// killed with it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TarnProcess.h"
#include "TempDir.h"

namespace tarn::agent::testing {

template <typename Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True once the log file holds `text` (a program's log line), within 20 s.
inline bool waitForLine(const std::filesystem::path& log, const std::string& text) {
  return waitFor([&] { return readFile(log).find(text) != std::string::npos; });
}

class InstalledTree {
 public:
  using Environment = std::map<std::string, std::optional<std::string>>;

  // `environment`: what the programs see besides the directories of the tree.
  explicit InstalledTree(const Environment& environment) {
    root_ = dir_.path() / "opt";
    for (const char* d : {"bin", "lib", "libexec"}) std::filesystem::create_directories(root_ / d);
    for (const char* d : {"run", "log", "home"}) std::filesystem::create_directories(dir() / d);
    install(TARN_SHARED_LIBRARY, std::filesystem::path("lib") / TARN_SHARED_SONAME);
    Environment all{{"TARN_RUNTIME_DIR", (dir_.path() / "run").string()},
                    {"TARN_AUDIT_DIR", (dir_.path() / "log").string()},
                    {"HOME", (dir_.path() / "home").string()},
                    {"LD_LIBRARY_PATH", (root_ / "lib").string()},
                    {"PATH", "/usr/bin:/bin"},
                    {"TARN_LOG_STDERR", "1"}};
    for (const auto& [name, value] : environment) all[name] = value;
    env_ = cli::testing::environmentWith(all);
  }
  ~InstalledTree() {
    for (const pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  InstalledTree(const InstalledTree&) = delete;
  InstalledTree& operator=(const InstalledTree&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }

  void install(const std::filesystem::path& from, const std::filesystem::path& relative) const {
    namespace fs = std::filesystem;
    fs::copy_file(from, root_ / relative, fs::copy_options::overwrite_existing);
    fs::permissions(root_ / relative, fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
  }

  // The words that run the programs started from now on as another user (none: the test's own).
  void runAs(std::vector<std::string> words) { user_ = std::move(words); }

  // An installed program in the background, its standard error appended to `log`.
  pid_t start(const std::filesystem::path& relative, const std::filesystem::path& log) {
    std::vector<char*> envp;
    for (const auto& e : env_) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<std::string> words = user_;
    words.push_back((root_ / relative).string());
    std::vector<char*> argv;
    for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    const std::string path = words.front();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
      started_.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // The wait status of a started program once it has ended within `limit`; it is then no longer
  // the tree's to kill.
  std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
      return std::nullopt;
    }
    std::erase(started_, pid);
    return status;
  }

  // An installed program to its end, run in `cwd`.
  cli::testing::ProcessResult run(const std::filesystem::path& relative,
                                  const std::vector<std::string>& args,
                                  const std::filesystem::path& cwd,
                                  std::chrono::seconds limit = std::chrono::seconds(60)) const {
    std::vector<std::string> argv = user_;
    argv.insert(argv.end(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd.string(),
                             (root_ / relative).string()});
    argv.insert(argv.end(), args.begin(), args.end());
    return cli::testing::runProcess(argv, env_, "", limit);
  }

 private:
  cli::testing::TempDir dir_;
  std::filesystem::path root_;
  std::vector<std::string> env_;
  std::vector<pid_t> started_;
  std::vector<std::string> user_;
};

}  // namespace tarn::agent::testing
