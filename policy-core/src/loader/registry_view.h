#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "resolver/resolution.h"
#include "signing/signature.h"

namespace tarn::policy {

// What the loader needs of the registry services: the user's policy store and the registry
// behind it. `IndexedRegistry` is the real one; tests hand the loader one that serves fixture
// policies from a temporary store.
class RegistryView {
 public:
  virtual ~RegistryView() = default;

  // The registry's base URL, without trailing '/'.
  virtual std::string base_url() const = 0;
  // The store's directory of extracted policies and its bundle cache.
  virtual std::filesystem::path src_dir() const = 0;
  virtual std::filesystem::path cache_dir() const = 0;

  // The extracted "policy.yml" of this version, when the store has one.
  virtual std::optional<std::filesystem::path> find_policy_path(std::string_view name,
                                                                std::string_view version) const = 0;
  // Records a version with its registry dependencies in the in-memory index; true when the
  // version was recorded already.
  virtual bool index_upsert(std::string_view name, std::string_view version,
                            const std::unordered_map<std::string, std::string>& dependencies) = 0;
  // Writes the index back; a failure is logged, not returned.
  virtual void save_index() = 0;

  virtual tl::expected<ResolutionResult, ResolverError> resolve(
      const RequirementMap& requirements) = 0;
  virtual tl::expected<std::vector<std::uint8_t>, std::string> download_bundle(
      std::string_view url, const std::filesystem::path& cache_dir, std::string_view name,
      std::string_view version) = 0;
  virtual tl::expected<void, std::string> extract_bundle(std::span<const std::uint8_t> bundle,
                                                         const std::filesystem::path& src_dir,
                                                         std::string_view name,
                                                         std::string_view version) = 0;
  virtual PublicKey registry_public_key() const = 0;
  virtual tl::expected<VerifiedPolicy, SigningError> read_verified_policy_any(
      const std::filesystem::path& dir, std::span<const PublicKey> trusted_keys) = 0;
};

}  // namespace tarn::policy
