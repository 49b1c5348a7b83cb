#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "commands/console.h"

namespace tarn::policy::commands {

struct RemovedDependency {
  std::string name;  // the key, or the local path as typed
  bool is_local = false;
  bool operator==(const RemovedDependency&) const = default;
};

struct RemoveResult {
  std::vector<RemovedDependency> removed;
  std::vector<std::string> not_found;  // keys, and "local:{path}" for the local path
  std::filesystem::path policy_path;
};

// The `remove` command: deletes the dependencies `names` (keys; anything from an '@' on is
// ignored) and the local dependency whose path is `local` (leading "./" ignored) from the
// policy file at `path` (as typed), which is rewritten only when something was removed. The
// store is left alone. Prints what was removed and warns about what was not there; returns 0
// when something was removed, else 1.
std::int32_t remove_dependencies(std::string_view path, const std::vector<std::string>& names,
                                 const std::optional<std::string>& local,
                                 const Console& console = {});

// The work, without the report: the result or the one failure message.
tl::expected<RemoveResult, std::string> remove_dependencies_internal(
    std::string_view path, const std::vector<std::string>& names,
    const std::optional<std::string>& local);

}  // namespace tarn::policy::commands
