#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "loader/registry_view.h"

namespace tarn::policy {

// The registry view over the user's policy store (~/.tarn/policies: the index, the extracted
// policies in "src", the bundle cache in "cache") and the registry at one base URL.
class IndexedRegistry final : public RegistryView {
 public:
  // Never fails: a missing or unreadable index is an empty one. No URL at all means the default
  // registry; a given URL loses its trailing '/' characters (an empty one stays empty).
  IndexedRegistry(const std::filesystem::path& home, std::optional<std::string_view> base_url);

  std::string base_url() const override { return base_url_; }
  std::filesystem::path src_dir() const override { return src_dir_; }
  std::filesystem::path cache_dir() const override { return cache_dir_; }

  std::optional<std::filesystem::path> find_policy_path(std::string_view name,
                                                        std::string_view version) const override;
  bool index_upsert(std::string_view name, std::string_view version,
                    const std::unordered_map<std::string, std::string>& dependencies) override;
  void save_index() override;

  tl::expected<ResolutionResult, ResolverError> resolve(
      const RequirementMap& requirements) override;
  tl::expected<std::vector<std::uint8_t>, std::string> download_bundle(
      std::string_view url, const std::filesystem::path& cache_dir, std::string_view name,
      std::string_view version) override;
  tl::expected<void, std::string> extract_bundle(std::span<const std::uint8_t> bundle,
                                                 const std::filesystem::path& src_dir,
                                                 std::string_view name,
                                                 std::string_view version) override;
  PublicKey registry_public_key() const override;
  tl::expected<VerifiedPolicy, SigningError> read_verified_policy_any(
      const std::filesystem::path& dir, std::span<const PublicKey> trusted_keys) override;

 private:
  // Policy name to version text to that version's registry dependencies.
  using Index =
      std::map<std::string, std::map<std::string, std::unordered_map<std::string, std::string>>,
               std::less<>>;

  std::filesystem::path index_path_;
  std::filesystem::path src_dir_;
  std::filesystem::path cache_dir_;
  std::string base_url_;
  mutable std::shared_mutex index_mutex_;
  Index index_;
};

}  // namespace tarn::policy
