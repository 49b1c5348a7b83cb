/*
 * Answers the resolver's questions about policy versions and dependencies from local data first:
 * the index in memory, then the policies in the src directory, and last the HTTP registry, unless
 * the view is offline. fetch reads only the src directory, so a policy has to be there before it
 * is called. index_mutex_ guards the index: index_upsert takes it alone, while the lookups and
 * save_index share it. An upsert changes memory only, and save_index has to follow for it to reach
 * the disk.
 */
#include "index/indexed_registry.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/logging.h"
#include "parser/parser.h"
#include "registry_client/bundle.h"
#include "signing/bundle_files.h"
#include "signing/keys.h"
#include "text/utf8_lossy.h"

namespace tarn::policy {
namespace {

// Turns 'acme/web' into 'acme-web', so that the name can be compared with a single directory
// entry.
std::string safe_name(std::string_view name) {
  std::string safe(name);
  std::replace(safe.begin(), safe.end(), '/', '-');
  return safe;
}

// The versions among the texts that read as policy versions, newest first.
std::vector<PolicyVersion> newest_first(std::vector<PolicyVersion> versions) {
  std::sort(versions.begin(), versions.end(), std::greater<>());
  return versions;
}

// Drops the parse error; callers skip a text that is no version instead of failing the whole
// lookup.
std::optional<PolicyVersion> version_of(std::string_view text) {
  auto v = PolicyVersion::parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

IndexedRegistry::IndexedRegistry(const std::filesystem::path& home,
                                 std::optional<std::string_view> base_url)
    : IndexedRegistry(home, base_url, get_registry_public_key()) {}

IndexedRegistry::IndexedRegistry(const std::filesystem::path& home,
                                 std::optional<std::string_view> base_url,
                                 const PublicKey& trusted_key)
    : http_(base_url), trusted_key_(trusted_key) {
  const std::filesystem::path store = home / ".tarn" / "policies";
  index_path_ = store / "index.json";
  src_dir_ = store / "src";
  cache_dir_ = store / "cache";
  // The index file is read once, here. No method below loads it again, so a later change to the
  // file goes unseen by this object.
  index_ = PolicyIndex::load(index_path_);
}

// A view over an index that is handed in. The store paths stay empty, which the other methods take
// as no store: find_policy_path finds nothing, get_versions skips the directory scan and
// save_index returns at once.
std::unique_ptr<IndexedRegistry> IndexedRegistry::offline(PolicyIndex index) {
  std::unique_ptr<IndexedRegistry> view(new IndexedRegistry());
  view->trusted_key_ = get_registry_public_key();
  view->index_ = std::move(index);
  view->offline_ = true;
  return view;
}

// Unlike offline(), this view has the store's paths and its index file, so policies in the src
// directory are found; only the network is ruled out.
std::unique_ptr<IndexedRegistry> IndexedRegistry::local_store(const std::filesystem::path& home) {
  std::unique_ptr<IndexedRegistry> view(new IndexedRegistry(home, std::nullopt));
  view->offline_ = true;
  return view;
}

std::optional<std::filesystem::path> IndexedRegistry::find_policy_path(
    std::string_view name, std::string_view version) const {
  // With an empty src_dir_ the path below would be relative and looked up in the working
  // directory.
  if (src_dir_.empty()) return std::nullopt;
  std::filesystem::path path = src_dir_ / store_file_name(name, version) / "policy.yml";
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  // A file that cannot be examined counts as absent, just like a missing one, so callers go on to
  // their next source or report not found.
  if (ec || !std::filesystem::exists(status)) return std::nullopt;
  return path;
}

bool IndexedRegistry::index_upsert(
    std::string_view name, std::string_view version,
    const std::unordered_map<std::string, std::string>& dependencies) {
  // Exclusive, so that no lookup reads the index while it changes.
  std::unique_lock lock(index_mutex_);
  return index_.upsert_version(name, version, VersionEntry{dependencies, false, {}, {}});
}

void IndexedRegistry::save_index() {
  if (index_path_.empty()) return;
  // Lookups may go on during the save, but index_upsert waits until it is done. A failed save is
  // only logged; the caller is not told, and the index in memory stays as it is.
  std::shared_lock lock(index_mutex_);
  if (auto saved = index_.save(index_path_); !saved) {
    TARN_LOG(Warn, "Failed to save policy index", {{"error", saved.error()}});
  }
}

tl::expected<ResolutionResult, ResolverError> IndexedRegistry::resolve(
    const RequirementMap& requirements) {
  // The resolver asks its questions through this object. index_mutex_ must not be held here, since
  // the lookups lock it themselves.
  return resolve_dependencies_from_map(requirements, *this);
}

tl::expected<std::vector<std::uint8_t>, std::string> IndexedRegistry::download_bundle(
    std::string_view url, const std::filesystem::path& cache_dir, std::string_view name,
    std::string_view version) {
  // Offline views fail before cache_dir is looked at, so a bundle that is already cached is not
  // used either.
  if (offline_) {
    return tl::unexpected(fmt::format("{}@{} is not in the local policy store", name, version));
  }
  return download_bundle_trusting(url, cache_dir, name, version, trusted_key_);
}

tl::expected<void, std::string> IndexedRegistry::extract_bundle(
    std::span<const std::uint8_t> bundle, const std::filesystem::path& src_dir,
    std::string_view name, std::string_view version) {
  // The qualifier is needed: without it the name would find this member first, and the call would
  // recurse.
  return policy::extract_bundle(bundle, src_dir, name, version);
}

tl::expected<VerifiedPolicy, SigningError> IndexedRegistry::read_verified_policy_any(
    const std::filesystem::path& dir, std::span<const PublicKey> trusted_keys) {
  // Qualified for the same reason as in extract_bundle.
  return policy::read_verified_policy_any(dir, trusted_keys);
}

tl::expected<std::vector<PolicyVersion>, ResolverError> IndexedRegistry::get_versions(
    std::string_view name) {
  TARN_LOG(Debug, "Looking up versions in local index", {{"policy", std::string(name)}});
  {
    // The entry points into the index and is valid only under this lock. The block ends before the
    // directory scan and the HTTP request, so that slow work does not hold up index_upsert.
    std::shared_lock lock(index_mutex_);
    if (const PolicyIndexEntry* entry = index_.get(name)) {
      std::vector<PolicyVersion> versions;
      for (const auto& [text, v] : entry->versions) {
        if (auto parsed = version_of(text)) versions.push_back(std::move(*parsed));
      }
      // One readable version in the index is enough to answer; the other sources are not merged
      // in. With 1.0.0 in the index and 1.1.0 only on disk, the answer is 1.0.0 alone.
      if (!versions.empty()) {
        TARN_LOG(Debug, "Found versions in local index", {{"policy", std::string(name)}});
        return newest_first(std::move(versions));
      }
      TARN_LOG(Debug, "Policy found in index but has no parseable versions",
               {{"policy", std::string(name)}});
    } else {
      TARN_LOG(Debug, "Policy not found in local index", {{"policy", std::string(name)}});
    }
  }

  if (!src_dir_.empty()) {
    const std::string prefix = safe_name(name) + "-";
    std::vector<PolicyVersion> versions;
    std::error_code ec;
    // Errors end the loop rather than throw. A missing src directory gives no versions and falls
    // through, and an error half way keeps those found so far.
    for (std::filesystem::directory_iterator it(src_dir_, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string file = unicode::utf8_lossy(it->path().filename().native());
      if (!file.starts_with(prefix)) continue;
      // For 'web' the prefix 'web-' also fits 'web-app-1.0.0'. The rest, 'app-1.0.0', goes to the
      // version parser, and the entry is skipped if it does not parse.
      auto v = version_of(std::string_view(file).substr(prefix.size()));
      if (!v) continue;
      std::error_code st;
      // A directory without policy.yml does not count as a version, in line with find_policy_path,
      // which looks for the same file.
      if (!std::filesystem::exists(it->path() / "policy.yml", st) || st) continue;
      versions.push_back(std::move(*v));
    }
    if (!versions.empty()) {
      TARN_LOG(Debug, "Found versions on filesystem", {{"policy", std::string(name)}});
      return newest_first(std::move(versions));
    }
  }

  if (offline_) {
    TARN_LOG(Warn, "Policy not found in local index and offline mode is enabled",
             {{"policy", std::string(name)}});
    return tl::unexpected(ResolverError::policy_not_found(std::string(name)));
  }
  TARN_LOG(Debug, "Falling back to HTTP registry", {{"policy", std::string(name)}});
  return http_.get_versions(name);
}

tl::expected<std::unordered_map<std::string, std::string>, ResolverError>
IndexedRegistry::get_dependencies(std::string_view name, const PolicyVersion& version) {
  const std::string version_text = version.to_string();
  TARN_LOG(Debug, "Looking up dependencies in local index",
           {{"policy", std::string(name)}, {"version", version_text}});
  {
    std::shared_lock lock(index_mutex_);
    if (const PolicyIndexEntry* entry = index_.get(name)) {
      // The match is on the exact text that to_string gives. An index key that is spelled
      // differently for the same version is missed here, and the file on disk is tried next.
      auto found = entry->versions.find(version_text);
      if (found != entry->versions.end()) {
        TARN_LOG(Debug, "Found dependencies in local index",
                 {{"policy", std::string(name)}, {"version", version_text}});
        // The map is copied into the result while the lock is still held, so the caller keeps no
        // reference into the index.
        return found->second.dependencies;
      }
      std::vector<std::string> available;
      for (const auto& [text, v] : entry->versions) available.push_back(text);
      std::sort(available.begin(), available.end());
      TARN_LOG(Debug, "Version not found in local index",
               {{"policy", std::string(name)},
                {"version", version_text},
                {"available", fmt::format("{}", fmt::join(available, ", "))}});
    } else {
      TARN_LOG(Debug, "Policy not found in local index for dependency lookup",
               {{"policy", std::string(name)}});
    }
  }

  if (auto path = find_policy_path(name, version_text)) {
    // A file that does not parse is passed over in silence and the search goes on, whereas fetch
    // reports it as an error.
    if (auto policy = parse_policy_file(*path)) {
      TARN_LOG(Debug, "Found dependencies on filesystem",
               {{"policy", std::string(name)}, {"version", version_text}});
      // A policy without a dependencies section is a full answer, an empty map, and not a reason
      // to ask the registry.
      if (!policy->dependencies) return std::unordered_map<std::string, std::string>{};
      return policy->dependencies->registry_deps();
    }
  }

  if (offline_) {
    TARN_LOG(Warn, "Cannot get dependencies: not in local index and offline mode is enabled",
             {{"policy", std::string(name)}, {"version", version_text}});
    return tl::unexpected(
        ResolverError::policy_not_found(fmt::format("{}@{}", name, version_text)));
  }
  TARN_LOG(Debug, "Falling back to HTTP registry for dependencies",
           {{"policy", std::string(name)}, {"version", version_text}});
  return http_.get_dependencies(name, version);
}

tl::expected<Policy, ResolverError> IndexedRegistry::fetch(std::string_view name,
                                                           const PolicyVersion& version) {
  const std::string version_text = version.to_string();
  auto path = find_policy_path(name, version_text);
  // There is no fallback to HTTP here, even when the view is not offline: a policy that is not in
  // the src directory is reported as not found.
  if (!path) {
    return tl::unexpected(
        ResolverError::policy_not_found(fmt::format("{}@{}", name, version_text)));
  }
  auto policy = parse_policy_file(*path);
  if (!policy) {
    return tl::unexpected(ResolverError::registry_error(
        fmt::format("Failed to parse {}@{}: {}", name, version_text, policy.error().to_string())));
  }
  return std::move(*policy);
}

}  // namespace tarn::policy
