// Test tool: runs a command under the event source with a scripted policy that allows every
// event except those named, and exits with the command's status. Run as root.
//
//   es_supervise [--deny KIND:PATH]... [--deny-port PORT]... -- COMMAND [ARG]...
//
// KIND is an event kind's name (OPEN, CREATE, UNLINK, EXEC, ...); PATH is an exact path or a
// directory prefix ending in '/', empty for every event of the kind.
//
//   es_supervise --hand-to FD -- COMMAND [ARG]...
//
// Only launches: the command's listener and pid go over the socket FD ('L', see sendMessage) to
// a supervisor elsewhere, which says 'A' once it took them; this process is the launcher.

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "SupervisorFixture.h"
#include "es/linux/SupervisedLaunch.h"

using namespace tarn::platform;
using namespace tarn::platform::testing;

namespace {

std::optional<SyscallEventKind> kindNamed(const std::string& name) {
  for (int k = 0; k <= static_cast<int>(SyscallEventKind::NetworkFlow); ++k) {
    const auto kind = static_cast<SyscallEventKind>(k);
    if (name == eventKindName(kind)) return kind;
  }
  return std::nullopt;
}

int usage() {
  std::fprintf(stderr,
               "usage: es_supervise [--deny KIND:PATH]... [--deny-port PORT]... -- COMMAND "
               "[ARG]...\n");
  return 2;
}

int handTo(int socket, const std::vector<std::string>& command) {
  SupervisedLaunchSpec spec;
  spec.executable = command.front();
  spec.arguments = command;
  auto child = launchSupervised(spec, [socket](UniqueFd listener, pid_t pid) {
    return sendMessage(socket, 'L', listener.get(), pid) && receiveMessage(socket) == 'A';
  });
  if (!child) {
    std::fprintf(stderr, "es_supervise: %s\n", child.error().c_str());
    return 126;
  }
  int status = 0;
  while (waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 4 && std::strcmp(argv[1], "--hand-to") == 0 && std::strcmp(argv[3], "--") == 0) {
    return handTo(std::atoi(argv[2]), std::vector<std::string>(argv + 4, argv + argc));
  }
  std::vector<DenyRule> rules;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (option == "--deny") {
      const std::size_t colon = value.find(':');
      const auto kind = kindNamed(value.substr(0, colon));
      if (!kind) {
        std::fprintf(stderr, "es_supervise: unknown event kind in '%s'\n", value.c_str());
        return 2;
      }
      rules.push_back({*kind, colon == std::string::npos ? "" : value.substr(colon + 1)});
    } else if (option == "--deny-port") {
      rules.push_back({SyscallEventKind::NetworkFlow, "", std::atoi(value.c_str())});
    } else {
      return usage();
    }
  }
  if (i + 1 >= argc) return usage();
  const std::vector<std::string> command(argv + i + 1, argv + argc);

  Supervisor supervisor;
  if (!supervisor.unavailable().empty()) {
    std::fprintf(stderr, "es_supervise: %s\n", supervisor.unavailable().c_str());
    return 125;
  }
  for (auto& rule : rules) supervisor.deny(std::move(rule));
  const RunResult r = supervisor.run(command, false);
  if (!r.launchError.empty()) {
    std::fprintf(stderr, "es_supervise: %s\n", r.launchError.c_str());
    return 126;
  }
  return r.exitCode;
}
