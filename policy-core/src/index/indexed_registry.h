#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "index/policy_index.h"
#include "loader/registry_view.h"
#include "registry_client/http_registry.h"
#include "resolver/policy_registry.h"

namespace tarn::policy {

// The registry view over the user's policy store (~/.tarn/policies: the index, the extracted
// policies in "src", the bundle cache in "cache") and the registry at one base URL. Questions
// are answered from the index first, then from the extracted policies, and only then over HTTP.
class IndexedRegistry final : public RegistryView, public PolicyRegistry {
 public:
  // Never fails and creates nothing: a missing or unreadable index is an empty one. No URL at
  // all means the default registry; a given URL loses its trailing '/' characters (an empty one
  // stays empty).
  IndexedRegistry(const std::filesystem::path& home, std::optional<std::string_view> base_url);

  // A view over an in-memory index alone, which never goes to the network or the disk.
  static std::unique_ptr<IndexedRegistry> offline(PolicyIndex index);

  // A view over the user's policy store alone: what is not stored there is not found, and
  // nothing is downloaded.
  static std::unique_ptr<IndexedRegistry> local_store(const std::filesystem::path& home);

  std::string base_url() const override { return http_.base_url(); }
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
  PublicKey registry_public_key() const override { return trusted_key_; }
  tl::expected<VerifiedPolicy, SigningError> read_verified_policy_any(
      const std::filesystem::path& dir, std::span<const PublicKey> trusted_keys) override;

  tl::expected<std::vector<PolicyVersion>, ResolverError> get_versions(
      std::string_view name) override;
  tl::expected<std::unordered_map<std::string, std::string>, ResolverError> get_dependencies(
      std::string_view name, const PolicyVersion& version) override;
  tl::expected<Policy, ResolverError> fetch(std::string_view name,
                                            const PolicyVersion& version) override;

  // A view whose bundles are checked against `trusted_key` instead of the built-in registry
  // key: for a store served by a registry of one's own, such as the tests' loopback registry.
  // Nothing a user types or configures reaches it.
  IndexedRegistry(const std::filesystem::path& home, std::optional<std::string_view> base_url,
                  const PublicKey& trusted_key);

 private:
  IndexedRegistry() = default;

  std::filesystem::path index_path_;
  std::filesystem::path src_dir_;
  std::filesystem::path cache_dir_;
  HttpRegistry http_;
  PublicKey trusted_key_;
  mutable std::shared_mutex index_mutex_;
  PolicyIndex index_;
  bool offline_ = false;
};

}  // namespace tarn::policy
