#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "index/policy_index.h"
#include "signing/signature.h"

namespace tarn::policy {

// The user's policy store: ~/.tarn/policies/{src,cache,index.json}. The error is "Could not
// determine home directory".
tl::expected<std::filesystem::path, std::string> get_src_dir();
tl::expected<std::filesystem::path, std::string> get_cache_dir();
tl::expected<std::filesystem::path, std::string> get_index_path();

// "acme/base@^1.2" gives ("acme/base", "^1.2"): split at the last '@', nothing validated.
std::pair<std::string, std::optional<std::string>> parse_policy_spec(std::string_view spec);

// The bytes of a verified bundle of `name` at `version`: from the cache directory when it holds
// one, else downloaded from `url`, verified against the built-in registry key and cached. The
// error is its message text.
tl::expected<std::vector<std::uint8_t>, std::string> download_bundle(
    std::string_view url, const std::filesystem::path& cache_dir, std::string_view name,
    std::string_view version);

// As above, trusting `key` in place of the built-in registry key.
tl::expected<std::vector<std::uint8_t>, std::string> download_bundle_trusting(
    std::string_view url, const std::filesystem::path& cache_dir, std::string_view name,
    std::string_view version, const PublicKey& key);

// Unpacks a bundle into "{name with '/' as '-'}-{version}" under the source directory, replacing
// an older copy. Only regular files are unpacked, without their owners or modes; links,
// devices, absolute paths and ".." refuse the bundle, as do bundles over the size and entry
// limits. The error is its message text.
tl::expected<void, std::string> extract_bundle(std::span<const std::uint8_t> bundle,
                                               const std::filesystem::path& src_dir,
                                               std::string_view name, std::string_view version);

// Records an unpacked version and its registry dependencies in the in-memory index.
void index_extracted_policy(PolicyIndex& index, const std::filesystem::path& src_dir,
                            std::string_view name, std::string_view version);

// Nothing when the signature was made for exactly this name and version, else the mismatch.
std::optional<std::string> verify_bundle_identity(const ParsedSignature& signature,
                                                  std::string_view name, std::string_view version);

// "acme/base" and "1.2.0" give "acme-base-1.2.0": the store's name of one policy version.
std::string store_file_name(std::string_view name, std::string_view version);

}  // namespace tarn::policy
