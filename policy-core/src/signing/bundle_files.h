#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "signing/signature.h"
#include "types/policy.h"

namespace tarn::policy {

// The two entries of a bundle that matter: the policy bytes and the SIGNATURE armor.
struct BundleFiles {
  std::string policy_bytes;
  std::string armor;
};

// Reads "policy.yml" and "SIGNATURE" from a gzip-compressed tar bundle held in memory; every
// other entry is skipped unread, though its name is checked like theirs.
tl::expected<BundleFiles, SigningError> extract_bundle_files(std::span<const std::uint8_t> bundle);

// Extracts, parses the armor and verifies the policy bytes; the parsed signature on success.
tl::expected<ParsedSignature, SigningError> verify_bundle_signature_any(
    std::span<const std::uint8_t> bundle, std::span<const PublicKey> trusted_keys);
tl::expected<ParsedSignature, SigningError> verify_bundle_signature(
    std::span<const std::uint8_t> bundle, const PublicKey& key);

// The policy in a bundle, read without verifying anything.
tl::expected<Policy, SigningError> parse_bundle(std::span<const std::uint8_t> bundle);

// Reads "policy.yml" and "SIGNATURE" from an extracted policy directory and verifies the policy
// bytes; the bytes returned are the bytes that were verified.
tl::expected<VerifiedPolicy, SigningError> read_verified_policy_any(
    const std::filesystem::path& dir, std::span<const PublicKey> trusted_keys);
tl::expected<VerifiedPolicy, SigningError> read_verified_policy(const std::filesystem::path& dir,
                                                                const PublicKey& key);

}  // namespace tarn::policy
