#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "index/policy_index.h"
#include "signing/signature.h"

namespace tarn::policy::commands {

// Where the dependency commands keep fetched policies; each location left out is the user's
// own (~/.tarn/policies/cache, src and index.json).
struct StoreConfig {
  std::optional<std::filesystem::path> cache_dir;
  std::optional<std::filesystem::path> src_dir;
  std::optional<std::filesystem::path> index_path;
  // Bundles are checked against this key instead of the built-in registry key: for a registry
  // of one's own, such as the tests' loopback registry. Nothing a user types reaches it.
  std::optional<PublicKey> trusted_key;
};

struct StoreLocations {
  std::filesystem::path cache_dir;
  std::filesystem::path src_dir;
  std::filesystem::path index_path;
  PublicKey trusted_key;
};

// The locations of `config`, the defaults filled in; "Could not determine home directory" when
// a default is needed and there is no home directory.
tl::expected<StoreLocations, std::string> store_locations(const StoreConfig& config);

// Downloads (or takes from the cache) the bundle of `name` at `version` from the registry at
// `registry`, verified, unpacks it into the source directory and records it in `index`. The
// error is the failing step's message.
tl::expected<void, std::string> install_policy_version(const StoreLocations& store,
                                                       PolicyIndex& index,
                                                       std::string_view registry,
                                                       std::string_view name,
                                                       std::string_view version);

}  // namespace tarn::policy::commands
