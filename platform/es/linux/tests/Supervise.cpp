// Test tool: runs a command under the event source with a scripted policy that allows every
// event except those named, and exits with the command's status. Run as root.
//
//   es_supervise [--deny KIND:PATH]... [--deny-port PORT]... -- COMMAND [ARG]...
//
// KIND is an event kind's name (OPEN, CREATE, UNLINK, EXEC, ...); PATH is an exact path or a
// directory prefix ending in '/', empty for every event of the kind.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "SupervisorFixture.h"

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

}  // namespace

int main(int argc, char** argv) {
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
