/*
 * Stands in for a policy registry and its local store, so that loader code can run without a
 * network. Texts given to publish are kept in memory by name and version; resolve picks versions
 * from them, download_bundle packs one into bytes, extract_bundle writes those bytes into the
 * store directory, and read_verified_policy_any checks the stored copy. Tests steer it by
 * publishing texts, forcing download or extraction errors, or placing a store copy directly, and
 * then look at the recorded URLs and the count of index saves.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "loader/registry_view.h"
#include "parser/parser.h"
#include "registry_client/bundle.h"
#include "resolver/version_requirement.h"
#include "support/temp_dir.h"

namespace tarn::testing {

// A registry view for tests: serves fixture policies from an in-memory "registry" into a policy
// store in a temporary directory. Bundles and signatures are stand-ins with the same duties: a
// bundle carries the name and version it is signed for, and a store copy verifies only while
// its bytes are the signed ones and the loader asks with the registry's key.
class FixtureRegistry final : public policy::RegistryView {
 public:
  static constexpr std::string_view kBaseUrl = "https://registry.test";

  explicit FixtureRegistry(std::filesystem::path store) : store_(std::move(store)) {}

  void publish(const std::string& name, const std::string& version, std::string text) {
    published_[name][*policy::PolicyVersion::parse(version)] = std::move(text);
  }
  // The message stays set, so every later download fails with it, even for a published version.
  // fail_extractions does the same for extract_bundle.
  void fail_downloads(std::string message) { download_error_ = std::move(message); }
  void fail_extractions(std::string message) { extract_error_ = std::move(message); }

  // An extracted copy in the store, signed for `signed_name`@`signed_version`.
  void place_in_store(std::string_view name, std::string_view version, std::string_view text,
                      std::string_view signed_name, std::string_view signed_version) {
    // The directory follows name and version while the signature carries the signed pair, so a
    // test can store a copy that was signed for another policy. The hash is taken from the text
    // now, so a later edit of policy.yml breaks verification.
    const std::filesystem::path dir = src_dir() / policy::store_file_name(name, version);
    write_file(dir / "policy.yml", text);
    write_file(dir / "SIGNATURE", armor(text, signed_name, signed_version));
  }

  std::vector<std::string> download_urls;
  int index_saves = 0;

  std::string base_url() const override { return std::string(kBaseUrl); }
  std::filesystem::path src_dir() const override { return store_ / "src"; }
  std::filesystem::path cache_dir() const override { return store_ / "cache"; }

  std::optional<std::filesystem::path> find_policy_path(std::string_view name,
                                                        std::string_view version) const override {
    auto path = src_dir() / policy::store_file_name(name, version) / "policy.yml";
    if (!std::filesystem::exists(path)) return std::nullopt;
    return path;
  }

  bool index_upsert(std::string_view name, std::string_view version,
                    const std::unordered_map<std::string, std::string>&) override {
    // insert reports true for a new key, so the negation returns true when this name and version
    // were already in the index.
    return !index_.insert(fmt::format("{}@{}", name, version)).second;
  }
  void save_index() override { ++index_saves; }

  // Repeats the choice until it settles. If a needs b and only a is required, round 0 picks a,
  // round 1 adds b, and round 2 gets the same set and stops. The cap of 16 rounds ends a choice
  // that keeps changing.
  tl::expected<policy::ResolutionResult, policy::ResolverError> resolve(
      const policy::RequirementMap& requirements) override {
    std::map<std::string, policy::PolicyVersion> chosen;
    for (int round = 0; round < 16; ++round) {
      // Starts again from the root requirements each round, so that the dependencies of a version
      // no longer chosen drop out.
      policy::RequirementMap all = requirements;
      for (const auto& [name, version] : chosen) {
        for (auto& [dep, requirement] : dependencies_of(name, version)) {
          all[dep].push_back(requirement);
        }
      }
      std::map<std::string, policy::PolicyVersion> next;
      for (const auto& [name, texts] : all) {
        auto best = newest_matching(name, texts);
        if (!best) return tl::unexpected(best.error());
        next.emplace(name, *best);
      }
      if (next == chosen) break;
      chosen = std::move(next);
    }
    policy::ResolutionResult result;
    for (const auto& [name, version] : chosen) result.resolved.push_back({name, version});
    return result;
  }

  tl::expected<std::vector<std::uint8_t>, std::string> download_bundle(
      std::string_view url, const std::filesystem::path& cache_dir, std::string_view name,
      std::string_view version) override {
    // Recorded before any check, so failed attempts are listed too.
    download_urls.emplace_back(url);
    if (cache_dir != this->cache_dir()) return tl::unexpected(std::string("wrong cache dir"));
    if (download_error_) return tl::unexpected(*download_error_);
    const auto policies = published_.find(std::string(name));
    if (policies == published_.end()) return tl::unexpected(std::string("HTTP 404 Not Found"));
    // The version must parse, since the result is dereferenced unchecked.
    const auto text = policies->second.find(*policy::PolicyVersion::parse(version));
    if (text == policies->second.end()) return tl::unexpected(std::string("HTTP 404 Not Found"));
    // Name and version take one line each and the text is the rest, so neither may contain a
    // newline. extract_bundle relies on this layout.
    const std::string bundle = fmt::format("{}\n{}\n{}", name, version, text->second);
    return std::vector<std::uint8_t>(bundle.begin(), bundle.end());
  }

  tl::expected<void, std::string> extract_bundle(std::span<const std::uint8_t> bundle,
                                                 const std::filesystem::path& src_dir,
                                                 std::string_view name,
                                                 std::string_view version) override {
    if (src_dir != this->src_dir()) return tl::unexpected(std::string("wrong source dir"));
    if (extract_error_) return tl::unexpected(*extract_error_);
    const std::string bytes(bundle.begin(), bundle.end());
    const std::size_t first = bytes.find('\n');
    const std::size_t second = bytes.find('\n', first + 1);
    // The signed name and version come from the bundle, not from the arguments, so a bundle served
    // under another name stays recognizable. For "a\n1.0.0\nx" the newlines are at 1 and 7: the
    // version is the 7 - 1 - 1 = 5 characters from 2, and the text starts at 8.
    place_in_store(name, version, std::string_view(bytes).substr(second + 1),
                   std::string_view(bytes).substr(0, first),
                   std::string_view(bytes).substr(first + 1, second - first - 1));
    return {};
  }

  policy::PublicKey registry_public_key() const override { return kRegistryKey; }

  tl::expected<policy::VerifiedPolicy, policy::SigningError> read_verified_policy_any(
      const std::filesystem::path& dir, std::span<const policy::PublicKey> trusted_keys) override {
    using policy::SigningError;
    for (const char* file : {"policy.yml", "SIGNATURE"}) {
      if (!std::filesystem::exists(dir / file)) {
        return tl::unexpected(SigningError{
            SigningError::Kind::InvalidBundleFormat,
            fmt::format("Failed to read {}: No such file or directory", (dir / file).string())});
      }
    }
    policy::VerifiedPolicy verified;
    verified.policy_bytes = read_file(dir / "policy.yml");
    const std::string armor_text = read_file(dir / "SIGNATURE");
    // Name and version are only reported here, not compared with what was asked for; that is left
    // to the caller.
    verified.signature.policy_name = header(armor_text, "PolicyName: ");
    verified.signature.policy_version = header(armor_text, "PolicyVersion: ");
    verified.signature.content_hash = header(armor_text, "ContentHash: ");
    const bool trusted =
        std::find(trusted_keys.begin(), trusted_keys.end(), kRegistryKey) != trusted_keys.end();
    // A missing ContentHash header reads as an empty string, which never equals a computed hash,
    // so such a copy fails as well. An empty key list fails too.
    if (!trusted || verified.signature.content_hash != content_hash(verified.policy_bytes)) {
      return tl::unexpected(SigningError{SigningError::Kind::VerificationFailed, {}});
    }
    return verified;
  }

 private:
  // Nothing is signed with this key; it only has to be found by value among the keys passed in for
  // verification.
  static constexpr policy::PublicKey kRegistryKey{{7, 7, 7, 7}};

  static std::string content_hash(std::string_view bytes) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return fmt::format("FNV:{:016x}", h);
  }
  static std::string armor(std::string_view text, std::string_view name, std::string_view version) {
    return fmt::format("PolicyName: {}\nPolicyVersion: {}\nContentHash: {}\n", name, version,
                       content_hash(text));
  }
  // Returns the rest of the line after the prefix, or an empty string if the prefix is absent.
  // Without a closing newline, substr clamps the length and the value runs to the end.
  static std::string header(std::string_view armor_text, std::string_view prefix) {
    const std::size_t at = armor_text.find(prefix);
    if (at == std::string_view::npos) return {};
    const std::size_t start = at + prefix.size();
    return std::string(armor_text.substr(start, armor_text.find('\n', start) - start));
  }

  std::unordered_map<std::string, std::string> dependencies_of(
      const std::string& name, const policy::PolicyVersion& version) const {
    // The at() calls throw for an unknown name or version, so pass only pairs that newest_matching
    // chose. A text that does not parse counts as having no dependencies.
    auto parsed = policy::parse_policy(published_.at(name).at(version));
    if (!parsed || !parsed->dependencies) return {};
    return parsed->dependencies->registry_deps();
  }

  tl::expected<policy::PolicyVersion, policy::ResolverError> newest_matching(
      const std::string& name, const std::vector<std::string>& requirements) const {
    const auto versions = published_.find(name);
    if (versions == published_.end()) {
      return tl::unexpected(policy::ResolverError::policy_not_found(name));
    }
    // The map is sorted by version, so walking it backwards makes the first match the newest.
    for (auto v = versions->second.rbegin(); v != versions->second.rend(); ++v) {
      bool all = true;
      for (const std::string& requirement : requirements) {
        auto range = policy::version_req_to_range(requirement);
        if (!range) return tl::unexpected(range.error());
        // The loop goes on after a mismatch, so a malformed requirement further down still returns
        // its own error.
        all = all && range->contains(v->first);
      }
      if (all) return v->first;
    }
    policy::ResolutionCause cause;
    cause.kind = policy::ResolutionCause::Kind::NoMatchingVersion;
    cause.policy = name;
    // Only the first requirement is reported, even if another one ruled the versions out. The list
    // must not be empty here.
    cause.range = requirements.front();
    return tl::unexpected(policy::ResolverError::resolution_failed({cause}));
  }

  std::filesystem::path store_;
  std::map<std::string, std::map<policy::PolicyVersion, std::string>> published_;
  std::set<std::string> index_;
  std::optional<std::string> download_error_;
  std::optional<std::string> extract_error_;
};

}  // namespace tarn::testing
