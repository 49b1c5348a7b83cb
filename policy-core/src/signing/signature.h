#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tarn::policy {

// An Ed25519 public key that signatures are checked against.
struct PublicKey {
  std::array<std::uint8_t, 32> bytes{};
  bool operator==(const PublicKey&) const = default;
};

// An Ed25519 secret key, held as its 32-byte seed. It is never logged or put into a message, and
// its bytes are wiped when it is dropped.
class SigningKey {
 public:
  explicit SigningKey(const std::array<std::uint8_t, 32>& seed) : seed_(seed) {}
  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;
  ~SigningKey();

  const std::array<std::uint8_t, 32>& seed() const noexcept { return seed_; }
  PublicKey public_key() const;

 private:
  std::array<std::uint8_t, 32> seed_;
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

  static SigningError verification_failed() { return {Kind::VerificationFailed, {}}; }
  static SigningError signature_format(std::string detail) {
    return {Kind::InvalidSignatureFormat, std::move(detail)};
  }
  static SigningError bundle_format(std::string detail) {
    return {Kind::InvalidBundleFormat, std::move(detail)};
  }
  static SigningError key_format(std::string detail) {
    return {Kind::InvalidKeyFormat, std::move(detail)};
  }

  std::string to_string() const;
  bool operator==(const SigningError&) const = default;
};

// "SHA256:" and the lower-case hexadecimal SHA-256 digest of the bytes as they are.
std::string compute_content_hash(std::string_view policy_bytes);

// The first 8 bytes of the SHA-256 digest of the key, as 16 lower-case hexadecimal digits.
std::string get_key_id(const PublicKey& key);

// The six lines that the Ed25519 signature covers.
std::string signed_message(std::string_view name, std::string_view version,
                           std::string_view content_hash, std::string_view signer,
                           std::string_view key_id);

// Reads a SIGNATURE armor. Lenient: line ends, blank lines, header order, unknown headers and a
// Base64 body broken over lines do not matter.
tl::expected<ParsedSignature, SigningError> parse_signature(std::string_view armor);

// Checks the content hash against the bytes and the signature against one key.
tl::expected<void, SigningError> verify_signature(std::string_view policy_bytes,
                                                  const ParsedSignature& signature,
                                                  const PublicKey& key);

// As above with each trusted key in turn; the first that verifies wins.
tl::expected<void, SigningError> verify_signature_any(std::string_view policy_bytes,
                                                      const ParsedSignature& signature,
                                                      std::span<const PublicKey> trusted_keys);

// The SIGNATURE armor of these policy bytes for this name and version, signed with `key`.
std::string sign_policy_with_key(const SigningKey& key, std::string_view policy_bytes,
                                 std::string_view name, std::string_view version,
                                 std::string_view signer);

}  // namespace tarn::policy
