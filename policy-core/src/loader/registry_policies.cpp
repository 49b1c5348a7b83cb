/*
 * Completes the local policy list with the registry policies it depends on. The requirements of
 * all local files are grouped by name and resolved in one call, and each resolved version is
 * fetched if needed, verified, parsed and placed before the root. One LoadCost runs through the
 * local walk and the registry policies, so both draw on the same limits. The index is saved at
 * most once, after all policies have passed.
 */
#include "loader/registry_policies.h"

#include <set>
#include <string>

#include <fmt/format.h>

#include "loader/local_walk.h"
#include "logging/logging.h"
#include "parser/parser.h"
#include "registry_client/bundle.h"
#include "registry_client/registry_url.h"
#include "serialization/utf8.h"
#include "validation/validation.h"

namespace tarn::policy {
namespace {

struct FetchedPolicy {
  PolicyWithSource policy;
  bool new_to_index = false;
};

// A requirement is dropped when a local policy publishes under the same name, so the local file
// takes the place of the registry copy. Requirements from several files for one name are collected
// in one list for the resolver to satisfy together.
RequirementMap registry_requirements(const std::vector<PolicyWithSource>& policies) {
  std::set<std::string, std::less<>> local_names;
  for (const PolicyWithSource& p : policies) {
    if (p.policy.publish) local_names.insert(p.policy.publish->name);
  }
  RequirementMap requirements;
  for (const PolicyWithSource& p : policies) {
    if (!p.policy.dependencies) continue;
    for (auto& [name, requirement] : p.policy.dependencies->registry_deps()) {
      if (local_names.contains(name)) continue;
      requirements[name].push_back(std::move(requirement));
    }
  }
  return requirements;
}

// The position of the first byte that does not start a valid UTF-8 sequence, if any.
std::optional<std::size_t> invalid_utf8_position(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // The loop ends because next_utf8 moves `pos` forward past each valid sequence.
    if (!serialization::next_utf8(bytes, pos)) return pos;
  }
  return std::nullopt;
}

// Downloads into the cache directory and extracts into the source directory, where
// fetch_resolved_policy then reads. A failure in any of the steps becomes DownloadFailed with the
// name and version.
tl::expected<void, LoadError> fetch_into_store(RegistryView& registry, const std::string& name,
                                               const std::string& version) {
  auto url = bundle_download_url(registry.base_url(), name, version);
  if (!url) return tl::unexpected(LoadError{LoadError::DownloadFailed{name, version, url.error()}});
  auto bundle = registry.download_bundle(*url, registry.cache_dir(), name, version);
  if (!bundle) {
    return tl::unexpected(LoadError{LoadError::DownloadFailed{name, version, bundle.error()}});
  }
  auto extracted = registry.extract_bundle(*bundle, registry.src_dir(), name, version);
  if (!extracted) {
    return tl::unexpected(LoadError{LoadError::DownloadFailed{name, version, extracted.error()}});
  }
  TARN_LOG(Debug, "Downloaded and extracted registry dependency",
           {{"policy", name}, {"version", version}});
  return {};
}

// The order of the steps matters: signature and identity are checked before the bytes are parsed,
// and the policy enters the index only after it has passed validation.
tl::expected<FetchedPolicy, LoadError> fetch_resolved_policy(RegistryView& registry,
                                                             const ResolvedDependency& resolved,
                                                             LoadCost& cost) {
  const std::string& name = resolved.name;
  const std::string version = resolved.version.to_string();
  auto signature_failed = [&](std::string message) {
    return tl::unexpected(LoadError{LoadError::SignatureValidationFailed{name, version, message}});
  };

  // A copy already in the store saves only the download; it goes through the same checks below as
  // a new one.
  if (!registry.find_policy_path(name, version)) {
    if (auto fetched = fetch_into_store(registry, name, version); !fetched) {
      return tl::unexpected(std::move(fetched.error()));
    }
  }

  // The directory is built from name and version in both cases; the lookup above only tells
  // whether a copy is there.
  const std::filesystem::path dir = registry.src_dir() / store_file_name(name, version);
  const PublicKey trusted_keys[] = {registry.registry_public_key()};
  auto verified = registry.read_verified_policy_any(dir, trusted_keys);
  if (!verified) return signature_failed(verified.error().to_string());
  // A valid signature proves only that the registry signed these bytes; an extracted copy of
  // another policy or another version must not stand in for the one that was resolved.
  if (auto mismatch = verify_bundle_identity(verified->signature, name, version)) {
    return signature_failed(std::move(*mismatch));
  }
  // Tested before parsing, so that the error can name the first bad offset: for bytes 'a', 'b',
  // 0xFF it is 2.
  if (auto bad = invalid_utf8_position(verified->policy_bytes)) {
    return signature_failed(
        fmt::format("Invalid UTF-8 in policy.yml: invalid utf-8 sequence from index {}", *bad));
  }

  const std::string label = fmt::format("{}@{}", name, version);
  // Counts the verified bytes under "name@version", since there is no local path to show in a
  // refusal.
  if (auto over = cost.add_source(label, verified->policy_bytes.size())) {
    return tl::unexpected(LoadError{LoadError::TooCostly{std::move(*over)}});
  }
  auto policy = parse_policy(verified->policy_bytes);
  if (!policy) {
    // A parse failure here is reported as RegistryDependencies, because the Parse error needs a
    // file path.
    return tl::unexpected(LoadError{LoadError::RegistryDependencies{
        fmt::format("Failed to parse {}@{}: {}", name, version, policy.error().to_string())}});
  }
  if (auto over = cost.add_rules(label, *policy)) {
    return tl::unexpected(LoadError{LoadError::TooCostly{std::move(*over)}});
  }
  if (auto valid = validate_dependency_policy(*policy); !valid) {
    return tl::unexpected(LoadError{LoadError::InvalidDependency{
        fmt::format("{}@{}", name, version), std::move(valid.error())}});
  }

  // Taken before the policy is moved into the result below; a policy without dependencies is
  // recorded with an empty map.
  const auto dependencies = policy->dependencies ? policy->dependencies->registry_deps()
                                                 : std::unordered_map<std::string, std::string>{};
  const bool recorded = registry.index_upsert(name, version, dependencies);
  // A false result from index_upsert marks the index as changed, which makes the caller save it.
  return FetchedPolicy{PolicyWithSource::dependency(std::move(*policy), name, version), !recorded};
}

}  // namespace

tl::expected<std::vector<PolicyWithSource>, LoadError> collect_all_policies(
    const std::filesystem::path& path, RegistryView* registry) {
  LoadCost cost;
  auto policies = collect_local_policies(path, cost);
  if (!policies) return policies;

  const RequirementMap requirements = registry_requirements(*policies);
  // A tree without registry requirements returns here, so it loads even when `registry` is null.
  if (requirements.empty()) return policies;
  if (registry == nullptr) {
    return tl::unexpected(LoadError{LoadError::RegistryDependencies{
        "No registry provided but policy has registry dependencies"}});
  }

  // The root is set aside so that the registry policies can be appended after the local
  // dependencies, and goes back on at the end because load_and_merge_all takes the last entry as
  // the root.
  PolicyWithSource root = std::move(policies->back());
  policies->pop_back();

  auto resolution = registry->resolve(requirements);
  if (!resolution) {
    return tl::unexpected(
        LoadError{LoadError::RegistryDependencies{resolution.error().to_string()}});
  }
  bool index_changed = false;
  // A fetched policy's own dependencies are not followed here; exactly the entries the resolver
  // listed are loaded, in its order.
  for (const ResolvedDependency& resolved : resolution->resolved) {
    auto fetched = fetch_resolved_policy(*registry, resolved, cost);
    if (!fetched) return tl::unexpected(std::move(fetched.error()));
    index_changed |= fetched->new_to_index;
    policies->push_back(std::move(fetched->policy));
  }
  // Reached only when every policy was fetched and accepted, as any error in the loop returns
  // first.
  if (index_changed) registry->save_index();

  policies->push_back(std::move(root));
  return policies;
}

}  // namespace tarn::policy
