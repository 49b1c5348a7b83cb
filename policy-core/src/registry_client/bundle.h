#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "signing/signature.h"

namespace tarn::policy {

// The bytes of a verified bundle of `name` at `version`: from the cache directory when it holds
// one, else downloaded from `url`, verified and cached. The error is its message text.
tl::expected<std::vector<std::uint8_t>, std::string> download_bundle(
    std::string_view url, const std::filesystem::path& cache_dir, std::string_view name,
    std::string_view version);

// Unpacks a bundle into "{name with '/' as '-'}-{version}" under the source directory, replacing
// an older copy. The error is its message text.
tl::expected<void, std::string> extract_bundle(std::span<const std::uint8_t> bundle,
                                               const std::filesystem::path& src_dir,
                                               std::string_view name, std::string_view version);

// Nothing when the signature was made for exactly this name and version, else the mismatch.
std::optional<std::string> verify_bundle_identity(const ParsedSignature& signature,
                                                  std::string_view name, std::string_view version);

// "acme/base" and "1.2.0" give "acme-base-1.2.0": the store's name of one policy version.
std::string store_file_name(std::string_view name, std::string_view version);

}  // namespace tarn::policy
