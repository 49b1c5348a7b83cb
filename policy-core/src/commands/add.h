#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/console.h"
#include "commands/dependency_store.h"

namespace tarn::policy::commands {

// One line of the add command's report.
struct AddedPolicy {
  std::string name;
  std::string version;  // empty for a local dependency
  bool existed = false;
  bool is_local = false;
  bool is_transitive = false;
  bool operator==(const AddedPolicy&) const = default;
};

struct AddResult {
  std::vector<AddedPolicy> added;
  std::filesystem::path policy_path;
};

// The `add` command: makes the published policies `names` ("name" or "name@version") and the
// local policy file `local` dependencies of the policy at `path` (as typed; created when
// missing). Published ones are resolved with their dependencies against the registry at
// `registry`, fetched, verified, unpacked into the store and indexed; the requested ones are
// written into the policy file. An explicitly asked-for yanked version needs a "y" on the
// console's input. Prints the report, or one "Error: " line; returns 0 or 1.
std::int32_t add_dependencies_with_config(std::string_view path,
                                          const std::vector<std::string>& names,
                                          const std::optional<std::string>& local,
                                          std::string_view registry, const StoreConfig& config,
                                          const Console& console = {});

// The same with the user's own store.
std::int32_t add_dependencies(std::string_view path, const std::vector<std::string>& names,
                              const std::optional<std::string>& local, std::string_view registry);

// The work, without the report: the result or the one failure message.
tl::expected<AddResult, std::string> add_dependencies_internal(
    std::string_view path, const std::vector<std::string>& names,
    const std::optional<std::string>& local, std::string_view registry, const StoreConfig& config,
    const Console& console);

}  // namespace tarn::policy::commands
