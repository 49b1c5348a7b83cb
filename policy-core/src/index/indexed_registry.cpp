#include "index/indexed_registry.h"

#include <mutex>
#include <system_error>

#include "registry_client/bundle.h"
#include "registry_client/defaults.h"
#include "signing/bundle_files.h"
#include "signing/keys.h"

namespace tarn::policy {

IndexedRegistry::IndexedRegistry(const std::filesystem::path& home,
                                 std::optional<std::string_view> base_url) {
  const std::filesystem::path store = home / ".tarn" / "policies";
  index_path_ = store / "index.json";
  src_dir_ = store / "src";
  cache_dir_ = store / "cache";
  std::string_view url = base_url.value_or(kDefaultRegistryUrl);
  while (url.ends_with('/')) url.remove_suffix(1);
  base_url_ = std::string(url);
  // Reading index.json belongs to the policy index, which is not built yet: the view starts
  // empty, as it does for a missing index.
}

std::optional<std::filesystem::path> IndexedRegistry::find_policy_path(
    std::string_view name, std::string_view version) const {
  std::filesystem::path path = src_dir_ / store_file_name(name, version) / "policy.yml";
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return std::nullopt;
  return path;
}

bool IndexedRegistry::index_upsert(
    std::string_view name, std::string_view version,
    const std::unordered_map<std::string, std::string>& dependencies) {
  std::unique_lock lock(index_mutex_);
  auto entry = index_.find(name);
  if (entry == index_.end()) entry = index_.emplace(std::string(name), Index::mapped_type{}).first;
  const bool existed = entry->second.contains(std::string(version));
  entry->second.insert_or_assign(std::string(version), dependencies);
  return existed;
}

void IndexedRegistry::save_index() {
  // Writing index.json belongs to the policy index, which is not built yet; until then the
  // store's index is left as it is.
}

tl::expected<ResolutionResult, ResolverError> IndexedRegistry::resolve(
    const RequirementMap& requirements) {
  return resolve_dependencies_from_map(requirements, *this);
}

tl::expected<std::vector<std::uint8_t>, std::string> IndexedRegistry::download_bundle(
    std::string_view url, const std::filesystem::path& cache_dir, std::string_view name,
    std::string_view version) {
  return policy::download_bundle(url, cache_dir, name, version);
}

tl::expected<void, std::string> IndexedRegistry::extract_bundle(
    std::span<const std::uint8_t> bundle, const std::filesystem::path& src_dir,
    std::string_view name, std::string_view version) {
  return policy::extract_bundle(bundle, src_dir, name, version);
}

PublicKey IndexedRegistry::registry_public_key() const { return get_registry_public_key(); }

tl::expected<VerifiedPolicy, SigningError> IndexedRegistry::read_verified_policy_any(
    const std::filesystem::path& dir, std::span<const PublicKey> trusted_keys) {
  return policy::read_verified_policy_any(dir, trusted_keys);
}

}  // namespace tarn::policy
