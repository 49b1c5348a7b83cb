#pragma once

#include <filesystem>
#include <set>
#include <vector>

#include <tl/expected.hpp>

#include "loader/load_cost.h"
#include "loader/load_error.h"
#include "merge/policy_with_source.h"

namespace tarn::policy {

// The root policy file and its local dependency files, depth first: every file after its own
// dependencies (in the name order of its dependencies map), the root last. A file reached along
// two paths is listed twice; the merge removes the repeated rules.
tl::expected<std::vector<PolicyWithSource>, LoadError> collect_local_policies(
    const std::filesystem::path& path);
// The same, counting what is read against the cost of the whole load.
tl::expected<std::vector<PolicyWithSource>, LoadError> collect_local_policies(
    const std::filesystem::path& path, LoadCost& cost);

// One step of the walk on a canonical path. `visiting` holds the chain of files being walked
// and is left as it was found.
tl::expected<std::vector<PolicyWithSource>, LoadError> collect_local_recursive(
    const std::filesystem::path& canonical, std::set<std::filesystem::path>& visiting, bool is_root,
    LoadCost& cost);

}  // namespace tarn::policy
