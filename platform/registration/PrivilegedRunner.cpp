#include "registration/PrivilegedRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tarn::platform {

std::string privilegedHelperPath(const std::string& installRoot) {
  return installRoot + "/libexec/tarn-privileged";
}

tl::expected<ProgramResult, std::string> runProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return tl::unexpected(std::string("nothing to run"));
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return tl::unexpected(std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // What the program prints is not ours to print: `Tarn --register-services` owns its output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return tl::unexpected(argv.front() + ": " + std::strerror(spawned));
  }
  ProgramResult result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.errorOutput.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

tl::expected<void, std::string> SystemPrivilegedRunner::run(
    const std::vector<std::string>& arguments) {
  std::vector<std::string> argv;
  if (::geteuid() != 0) argv.push_back("/usr/bin/pkexec");
  argv.push_back(helperPath_);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto result = runProgram(argv);
  if (!result) return tl::unexpected(result.error());
  if (result->status == 0) return {};
  // The helper's last line says why; pkexec's own refusals (126, 127) say little.
  std::string text = result->errorOutput;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (const auto nl = text.rfind('\n'); nl != std::string::npos) text = text.substr(nl + 1);
  if (text.empty()) {
    text = result->status == 126 ? "The administrator request was dismissed"
                                 : "ended with status " + std::to_string(result->status);
  }
  return tl::unexpected(text);
}

}  // namespace tarn::platform
