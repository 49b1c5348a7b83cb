/*
 * Runs a load from collecting to the finished policy: the tree is collected, merged, given its
 * implicit file rules and converted back into one Policy. The two other entry points build an
 * IndexedRegistry and pass it to load_and_merge_all.
 */
#include "loader/loader.h"

#include <algorithm>

#include "commands/common.h"
#include "index/indexed_registry.h"
#include "loader/implicit_rules.h"
#include "loader/registry_policies.h"
#include "merge/merge.h"

namespace tarn::policy {

tl::expected<LoadedPolicy, LoadError> load_and_merge_all(const std::filesystem::path& path,
                                                         RegistryView* registry) {
  auto policies = collect_all_policies(path, registry);
  if (!policies) return tl::unexpected(std::move(policies.error()));

  // The collected list ends with the root. What is needed from it is copied now, because the merge
  // below takes the list over and leaves this reference unusable.
  const Policy& root = policies->back().policy;
  const std::uint32_t schema_version = root.schema_version;
  std::optional<PublishMetadata> publish = root.publish;
  std::vector<std::filesystem::path> files;
  for (const PolicyWithSource& p : *policies) {
    // Registry policies carry no file, and a file reached along two paths is in the list twice.
    if (p.file && std::find(files.begin(), files.end(), *p.file) == files.end()) {
      files.push_back(*p.file);
    }
  }

  auto merged = merge_policies(std::move(*policies));
  if (!merged) return tl::unexpected(LoadError{LoadError::Merge{std::move(merged.error())}});
  // Has to come before merged_to_policy, or the added rules would be missing from the result.
  add_implicit_file_rules(*merged);

  // Braced initializers run left to right, so merged_to_policy sees the merge result before its
  // environment is moved out.
  LoadedPolicy loaded{merged_to_policy(*merged), std::move(merged->environment), std::move(files)};
  loaded.policy.schema_version = schema_version;
  loaded.policy.publish = std::move(publish);
  return loaded;
}

tl::expected<LoadedPolicy, LoadError> load_policy_with_all_deps(const std::filesystem::path& path) {
  IndexedRegistry registry(home_dir().value_or(std::filesystem::path()), std::nullopt);
  return load_and_merge_all(path, &registry);
}

tl::expected<Policy, LoadError> load_policy_with_all_deps_in_home(
    const std::filesystem::path& path, const std::filesystem::path& home,
    std::optional<std::string_view> registry_url, std::vector<std::filesystem::path>* files) {
  IndexedRegistry registry(home, registry_url);
  auto loaded = load_and_merge_all(path, &registry);
  if (!loaded) return tl::unexpected(std::move(loaded.error()));
  // Written only on success; after an error the caller's list is unchanged.
  if (files != nullptr) *files = std::move(loaded->files);
  if (loaded->environment)
    loaded->policy.environment = loaded->environment->to_environment_policy();
  return std::move(loaded->policy);
}

}  // namespace tarn::policy
