#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "loader/load_error.h"
#include "loader/registry_view.h"
#include "merge/sourced_environment.h"
#include "types/policy.h"

namespace tarn::policy {

// A policy file merged with all its dependencies. The policy carries the root's schema version
// and publish block and no dependencies or environment; the merged environment stands beside it
// (absent when no file of the tree has an environment section).
struct LoadedPolicy {
  Policy policy;
  std::optional<SourcedEnvironment> environment;
  // The local files of the tree (the root and its local dependencies), canonical, each once.
  std::vector<std::filesystem::path> files;
};

// Collects, merges and completes the tree of the policy file at `path`, with read rules for the
// allowed programs. Registry dependencies go through `registry`; none fails them.
tl::expected<LoadedPolicy, LoadError> load_and_merge_all(const std::filesystem::path& path,
                                                         RegistryView* registry);

// As above, with the user's policy store and the default registry.
tl::expected<LoadedPolicy, LoadError> load_policy_with_all_deps(const std::filesystem::path& path);

// As above, with the policy store under `home` and the registry at `registry_url` (none: the
// default registry); the merged environment becomes the policy's environment section. `files`,
// when given, receives the local files of the tree.
tl::expected<Policy, LoadError> load_policy_with_all_deps_in_home(
    const std::filesystem::path& path, const std::filesystem::path& home,
    std::optional<std::string_view> registry_url,
    std::vector<std::filesystem::path>* files = nullptr);

}  // namespace tarn::policy
