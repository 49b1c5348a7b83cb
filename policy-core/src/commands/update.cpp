/*
 * Brings the registry dependencies of a policy up to the newest versions their requirements allow,
 * and reports the outcome. The policy is parsed and reduced to pairs of name and requirement, each
 * pair is resolved against the registry's versions and compared with the store, and the result
 * sorts the names into updated and up to date. One index object is loaded before the loop, passed
 * through it and saved after it. The first failure ends the run with a message, which the console
 * layer turns into exit code 1.
 */
#include "commands/update.h"

#include <system_error>

#include <fmt/format.h>

#include "commands/common.h"
#include "commands/dependency_versions.h"
#include "parser/parser.h"
#include "registry_client/bundle.h"
#include "registry_client/http_registry.h"
#include "text/terminal_text.h"

namespace tarn::policy::commands {
namespace {

using unicode::LineBreaks;
using unicode::terminal_text;

using WorkList = std::vector<std::pair<std::string, std::string>>;

// With no names given, every dependency is taken in the map's sorted order. Otherwise the order of
// `names` is kept, and a name given twice is worked on twice. One unknown name fails the whole
// list, before the registry is asked for anything.
tl::expected<WorkList, std::string> work_list(const std::map<std::string, std::string>& deps,
                                              const std::vector<std::string>& names) {
  if (names.empty()) return WorkList(deps.begin(), deps.end());
  WorkList work;
  for (const std::string& name : names) {
    const auto it = deps.find(name);
    if (it == deps.end()) {
      std::vector<std::string> available;
      for (const auto& [dep, requirement] : deps) available.push_back(dep);
      return tl::unexpected(fmt::format("Dependency '{}' not found in policy. Available: {}", name,
                                        fmt::join(available, ", ")));
    }
    work.emplace_back(*it);
  }
  return work;
}

}  // namespace

tl::expected<Policy, std::string> read_dependency_policy(std::string_view path) {
  const std::filesystem::path resolved = resolve_path(path);
  std::error_code ec;
  // With an error code, exists() returns false instead of throwing, so a path that cannot be
  // examined is reported as not found too.
  if (!std::filesystem::exists(resolved, ec))
    return tl::unexpected("Policy file not found: " + resolved.string());
  auto policy = parse_policy_file(resolved);
  if (!policy) return tl::unexpected("Failed to parse policy: " + policy.error().to_string());
  return std::move(*policy);
}

tl::expected<UpdateResult, std::string> update_dependencies_internal(
    std::string_view path, const std::vector<std::string>& names, std::string_view registry,
    bool dry_run, const StoreConfig& config) {
  auto policy = read_dependency_policy(path);
  if (!policy) return tl::unexpected(policy.error());
  const std::map<std::string, std::string> deps = registry_dependencies(*policy);
  UpdateResult result;
  // Returns before `names` is looked at and before the store or the registry is used, leaving both
  // result lists empty.
  if (deps.empty()) return result;
  auto work = work_list(deps, names);
  if (!work) return tl::unexpected(work.error());

  auto store = store_locations(config);
  if (!store) return tl::unexpected(store.error());
  HttpRegistry http(registry);
  PolicyIndex index = PolicyIndex::load(store->index_path);

  for (const auto& [name, requirement] : *work) {
    auto versions = registry_versions(http, name);
    if (!versions) return tl::unexpected(versions.error());
    auto compatible = compatible_version(*versions, name, requirement);
    if (!compatible) return tl::unexpected(compatible.error());
    const std::string latest = compatible->to_string();
    const std::optional<PolicyVersion> installed = installed_version(store->src_dir, name);
    // Tests for equality, not for order. With 2.0.0 as the highest version in the store and a
    // requirement whose newest match is 1.4.0, the texts differ, so 1.4.0 is installed and listed
    // as an update from 2.0.0.
    if (installed && installed->to_string() == latest) {
      // Nothing is downloaded for this version, so its index entry is made from the copy already
      // in the store.
      index_extracted_policy(index, store->src_dir, name, latest);
      result.up_to_date.push_back(name);
      continue;
    }
    if (!dry_run) {
      if (auto fetched = install_policy_version(*store, index, registry, name, latest); !fetched) {
        return tl::unexpected(fetched.error());
      }
    }
    result.updated.push_back(
        {name, latest, installed ? std::optional(installed->to_string()) : std::nullopt});
  }

  // One save covers the whole loop. An early return above skips it, so the changes held in `index`
  // are not written here after a failure.
  if (auto saved = index.save(store->index_path); !saved) {
    return tl::unexpected("Failed to save policy index: " + saved.error());
  }
  return result;
}

std::int32_t update_dependencies_with_config(std::string_view path,
                                             const std::vector<std::string>& names,
                                             std::string_view registry, bool dry_run,
                                             const StoreConfig& config, const Console& console) {
  auto result = update_dependencies_internal(path, names, registry, dry_run, config);
  if (!result) {
    *console.err << "Error: " << terminal_text(result.error(), LineBreaks::Keep) << "\n";
    return 1;
  }
  std::ostream& out = *console.out;
  if (result->updated.empty()) {
    // Each dependency worked on lands in one of the two lists or ends the run with an error, so
    // two empty lists mean that the policy has no registry dependencies.
    if (result->up_to_date.empty()) {
      out << "No registry dependencies to update\n";
      return 0;
    }
    out << "All dependencies are up to date\n";
    for (const std::string& name : result->up_to_date) out << "  ✓ " << terminal_text(name) << "\n";
    return 0;
  }
  out << (dry_run ? "Updates available:\n" : "Updated dependencies:\n");
  for (const UpdatedDependency& updated : result->updated) {
    out << "  " << terminal_text(updated.name);
    // Gives "name 1.2.0 → 1.4.0" when the store held a version, and "name → 1.4.0" when it held
    // none.
    if (updated.installed) out << " " << *updated.installed;
    out << " → " << updated.latest << "\n";
  }
  if (!result->up_to_date.empty()) {
    out << "\nAlready up to date:\n";
    for (const std::string& name : result->up_to_date) out << "  ✓ " << terminal_text(name) << "\n";
  }
  if (dry_run) out << "\nRun without --dry-run to apply updates\n";
  return 0;
}

std::int32_t update_dependencies(std::string_view path, const std::vector<std::string>& names,
                                 std::string_view registry, bool dry_run) {
  // The default-constructed config selects the user's own store; the console comes from the
  // default argument in the header.
  return update_dependencies_with_config(path, names, registry, dry_run, StoreConfig{});
}

}  // namespace tarn::policy::commands
