#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include <tl/expected.hpp>

namespace tarn::policy {

// An Ed25519 public key that signatures are checked against.
struct PublicKey {
  std::array<std::uint8_t, 32> bytes{};
  bool operator==(const PublicKey&) const = default;
};

// The headers and signature of a SIGNATURE armor; headers absent from it stay empty.
struct ParsedSignature {
  std::string policy_name;
  std::string policy_version;
  std::string content_hash;
  std::string signer;
  std::string key_id;
  std::array<std::uint8_t, 64> signature{};
  std::uint32_t version = 0;
  bool operator==(const ParsedSignature&) const = default;
};

// A policy text whose signature has been verified, with that signature.
struct VerifiedPolicy {
  ParsedSignature signature;
  std::string policy_bytes;
};

// The errors of the signing module, each with its fixed message.
struct SigningError {
  enum class Kind : std::uint8_t {
    HomeDirNotFound,
    KeysDirCreateFailed,
    KeyReadFailed,
    KeyWriteFailed,
    InvalidKeyFormat,
    VerificationFailed,
    InvalidSignatureFormat,
    InvalidBundleFormat,
    SigningKeyNotSet,
  };

  Kind kind = Kind::VerificationFailed;
  std::string
      detail;  // the system's error text or the failing step's detail, where the kind has one

  std::string to_string() const;
  bool operator==(const SigningError&) const = default;
};

// Reads "policy.yml" and "SIGNATURE" from an extracted policy directory and verifies the policy
// bytes against one of the trusted keys.
tl::expected<VerifiedPolicy, SigningError> read_verified_policy_any(
    const std::filesystem::path& dir, std::span<const PublicKey> trusted_keys);

// The registry's verification key, built into the program.
PublicKey get_registry_public_key();

}  // namespace tarn::policy
