#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "signing/signature.h"

namespace tarn::policy {

// The registry's verification key, built into the program (REGISTRY_PUBLIC_KEY); nothing at run
// time changes it. A faulty constant is a build defect: it is logged with its fixed text and the
// key returned then verifies nothing.
PublicKey get_registry_public_key();
std::vector<PublicKey> get_registry_public_keys();

// Decodes a key constant of 64 hexadecimal characters; the errors name the constant:
// "{label}: invalid hex (set at compile time)", "{label} must be 64 hex chars (32 bytes)",
// "{label}: invalid Ed25519 public key".
tl::expected<PublicKey, std::string> parse_public_key_hex(std::string_view label,
                                                          std::string_view hex_text);

// ~/.tarn/keys, where a publisher's key pair lives.
tl::expected<std::filesystem::path, SigningError> default_keys_dir();

// The secret key in dir/signing.key (32 raw bytes); when there is none, a new key pair is made
// and written there (signing.key with mode 0600, signing.pub).
tl::expected<SigningKey, SigningError> load_or_generate_signing_key_in(
    const std::filesystem::path& dir);
tl::expected<SigningKey, SigningError> load_or_generate_signing_key();

// The public key in dir/signing.pub.
tl::expected<PublicKey, SigningError> load_public_key_from(const std::filesystem::path& dir);
tl::expected<PublicKey, SigningError> load_public_key();

// The armor for these policy bytes, signed with the publisher key of the directory.
tl::expected<std::string, SigningError> sign_policy_in(std::string_view policy_bytes,
                                                       std::string_view name,
                                                       std::string_view version,
                                                       std::string_view signer,
                                                       const std::filesystem::path& keys_dir);
tl::expected<std::string, SigningError> sign_policy(std::string_view policy_bytes,
                                                    std::string_view name, std::string_view version,
                                                    std::string_view signer);

// The registry's signing key from REGISTRY_SIGNING_KEY (64 hexadecimal characters).
tl::expected<SigningKey, SigningError> get_registry_signing_key();

}  // namespace tarn::policy
