#pragma once

#include <filesystem>
#include <vector>

#include <tl/expected.hpp>

#include "loader/load_error.h"
#include "loader/registry_view.h"
#include "merge/policy_with_source.h"

namespace tarn::policy {

// The local walk plus the published policies that the tree depends on, resolved, fetched into
// the store when missing and verified: local files first, then the published policies in the
// order of the resolution, the root last. Without a registry view only a tree without registry
// dependencies loads. A dependency named like the publish name of a local file is that file.
tl::expected<std::vector<PolicyWithSource>, LoadError> collect_all_policies(
    const std::filesystem::path& path, RegistryView* registry);

}  // namespace tarn::policy
