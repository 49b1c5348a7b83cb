#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "commands/console.h"
#include "commands/dependency_store.h"
#include "types/policy.h"

namespace tarn::policy::commands {

struct UpdatedDependency {
  std::string name;
  std::string latest;                    // the newest version the requirement allows
  std::optional<std::string> installed;  // the highest version in the store, if any
  bool operator==(const UpdatedDependency&) const = default;
};

struct UpdateResult {
  std::vector<UpdatedDependency> updated;
  std::vector<std::string> up_to_date;
};

// The `update` command: for each registry dependency of the policy at `path` (all, or those
// named exactly in `names`), fetches the newest version that its requirement allows into the
// store unless that is the highest one there already, and rewrites the store's index. The
// policy file is never changed. With `dry_run` nothing is fetched, only reported. Prints the
// report or one "Error: " line; returns 0 or 1.
std::int32_t update_dependencies_with_config(std::string_view path,
                                             const std::vector<std::string>& names,
                                             std::string_view registry, bool dry_run,
                                             const StoreConfig& config,
                                             const Console& console = {});

// The same with the user's own store.
std::int32_t update_dependencies(std::string_view path, const std::vector<std::string>& names,
                                 std::string_view registry, bool dry_run);

tl::expected<UpdateResult, std::string> update_dependencies_internal(
    std::string_view path, const std::vector<std::string>& names, std::string_view registry,
    bool dry_run, const StoreConfig& config);

// The policy file of the update and outdated commands, parsed: "Policy file not found: {}" or
// "Failed to parse policy: {}".
tl::expected<Policy, std::string> read_dependency_policy(std::string_view path);

}  // namespace tarn::policy::commands
