/*
 * Works out where fetched policies are kept and installs one version there. The install is a chain
 * of URL, bundle, extraction and index entry, in which each step needs the result of the one
 * before and the first failure ends it with that step's message. It changes the caller's index
 * object and does not itself use the store's index path.
 */
#include "commands/dependency_store.h"

#include <span>

#include "registry_client/bundle.h"
#include "registry_client/registry_url.h"
#include "signing/keys.h"

namespace tarn::policy::commands {
namespace {

// Takes the default as a function, so it is worked out only for a location that was not given; a
// config with all three paths cannot fail here.
tl::expected<std::filesystem::path, std::string> location(
    const std::optional<std::filesystem::path>& given,
    tl::expected<std::filesystem::path, std::string> (*fallback)()) {
  if (given) return *given;
  return fallback();
}

}  // namespace

tl::expected<StoreLocations, std::string> store_locations(const StoreConfig& config) {
  auto cache = location(config.cache_dir, get_cache_dir);
  if (!cache) return tl::unexpected(cache.error());
  auto src = location(config.src_dir, get_src_dir);
  if (!src) return tl::unexpected(src.error());
  auto index = location(config.index_path, get_index_path);
  if (!index) return tl::unexpected(index.error());
  // `value_or` evaluates its argument first, so the built-in key is fetched even when the config
  // brings its own.
  return StoreLocations{std::move(*cache), std::move(*src), std::move(*index),
                        config.trusted_key.value_or(get_registry_public_key())};
}

tl::expected<void, std::string> install_policy_version(const StoreLocations& store,
                                                       PolicyIndex& index,
                                                       std::string_view registry,
                                                       std::string_view name,
                                                       std::string_view version) {
  // The name and version become URL segments, so they are checked and encoded, never pasted.
  auto url = bundle_download_url(registry, name, version);
  if (!url) return tl::unexpected(url.error());
  auto bundle = download_bundle_trusting(*url, store.cache_dir, name, version, store.trusted_key);
  if (!bundle) return tl::unexpected(bundle.error());
  if (auto extracted = extract_bundle(*bundle, store.src_dir, name, version); !extracted) {
    return tl::unexpected(extracted.error());
  }
  // Comes last, so a failed download or extraction leaves the index as it was.
  index_extracted_policy(index, store.src_dir, name, version);
  return {};
}

}  // namespace tarn::policy::commands
