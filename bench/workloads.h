#pragma once

// Generated policies and questions for the benchmarks. Shapes of n rules per section:
// - `mixed`: every rule owns an index key of its own, with a few patterns every lookup scans;
//   `spread` asks one question per rule (misses mixed in), else 128 or so over 16 strides;
// - `shared_prefix`: deep common prefixes; `wildcard_siblings`: many wildcard patterns under one
//   node; `globstar_suffix`: '**' with suffix patterns under it; `cidr`: address blocks of both
//   families and many lengths; `per_program`: many exec rules on one executable.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/policy.h"

namespace tarn::bench {

using namespace tarn::policy;

std::string str(std::size_t i);

FilesystemRule file_rule(std::string path, Action action = Action::Allow,
                         FileOperations operations = FileOperations::all());
NetworkRule network_rule(const std::string& host, Ports ports = Ports::all(),
                         std::optional<Direction> direction = std::nullopt,
                         Action action = Action::Allow);
ExecRule exec_rule(std::string path, std::optional<std::string> subcommand,
                   std::optional<std::vector<ArgSelector>> args, Action action = Action::Allow);

struct FileQuestion {
  std::string path;
  FileOperation operation = FileOperation::Read;
};
struct NetworkQuestion {
  std::string host;
  std::uint16_t port = 443;
};
struct ExecQuestion {
  std::string path;
  std::vector<std::string> argv;
};

// A generated policy and questions about it.
struct Workload {
  Policy policy;
  std::vector<FileQuestion> files;
  std::vector<NetworkQuestion> hosts;
  std::vector<ExecQuestion> execs;
};

Workload mixed(std::size_t n, bool spread);
Workload shared_prefix(std::size_t n);
Workload wildcard_siblings(std::size_t n);
Workload globstar_suffix(std::size_t n);
Workload cidr(std::size_t n);
Workload per_program(std::size_t n);

}  // namespace tarn::bench
