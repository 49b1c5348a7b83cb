/*
 * Runs one program to its end and returns what it wrote on one chosen stream. The child gets the
 * write end of a pipe, the parent closes its own copy, reads up to end of file and only then reaps
 * the child. Waiting first could block for ever once the output fills the pipe.
 */
#include "services/ProgramRun.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tarn::platform::services {

tl::expected<ProgramOutput, std::string> runCapturing(const std::vector<std::string>& argv,
                                                      int capturedFd, OtherStreams others) {
  if (argv.empty()) return tl::unexpected(std::string("nothing to run"));
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return tl::unexpected(std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends close on exec; the duplicate does not, so the program keeps just that one.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], capturedFd);
  if (others == OtherStreams::discarded) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, capturedFd == 1 ? 2 : 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  // The child would otherwise inherit the signals its caller has blocked.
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
    // posix_spawn returns its error number, so errno is not consulted.
    return tl::unexpected(argv.front() + ": " + std::strerror(spawned));
  }
  ProgramOutput result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file comes once every holder of the write end, descendants included, has closed it.
    if (n <= 0) break;
    result.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by SIGKILL, signal 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace tarn::platform::services
