/*
 * Loads, creates and checks Ed25519 keys, and signs policies with a publisher's key. The functions
 * without a directory argument find it with default_keys_dir and pass it to their counterparts
 * that take one. Secret keys come from signing.key or from the environment as 32-byte seeds, and
 * the temporary buffers that held them are wiped once a SigningKey exists. Public keys must have
 * the right length and be a valid curve point before they are returned.
 */
#include "signing/keys.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <sodium.h>

#include "commands/common.h"
#include "serialization/utf8.h"
#include "signing/file_bytes.h"
#include "signing/hex.h"
#include "signing/sodium_init.h"

namespace tarn::policy {
namespace {

// The caller must have checked that there are exactly 32 bytes: the copy has no bound of its own
// and would run past seed with more. The local copy is wiped here, while the caller wipes the
// buffer it passed in.
SigningKey key_from(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> seed{};
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  SigningKey key(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

tl::expected<PublicKey, std::string> parse_public_key_hex(std::string_view label,
                                                          std::string_view hex_text) {
  auto bytes = hex::decode(hex_text);
  // Replaces the decoder's own text, so an odd count such as 63 digits is also reported as invalid
  // hex; 62 digits decode to 31 bytes and fail the length check instead.
  if (!bytes) return tl::unexpected(fmt::format("{}: invalid hex (set at compile time)", label));
  if (bytes->size() != 32) {
    return tl::unexpected(fmt::format("{} must be 64 hex chars (32 bytes)", label));
  }
  sodium::ensure_initialised();
  // Reads 32 bytes, hence the length check first. libsodium returns 1 just for a canonical point
  // of the main subgroup that is not of small order.
  if (crypto_core_ed25519_is_valid_point(bytes->data()) != 1) {
    return tl::unexpected(fmt::format("{}: invalid Ed25519 public key", label));
  }
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
  return key;
}

tl::expected<std::filesystem::path, SigningError> default_keys_dir() {
  auto home = home_dir();
  if (!home) return tl::unexpected(SigningError{SigningError::Kind::HomeDirNotFound, {}});
  return *home / ".tarn" / "keys";
}

// An existing signing.key is either loaded or reported as an error; a read failure or wrong length
// never leads to a new key over the old one. Generation creates the directory, draws a seed, then
// writes the secret file and after it the public one.
tl::expected<SigningKey, SigningError> load_or_generate_signing_key_in(
    const std::filesystem::path& dir) {
  const std::filesystem::path secret_path = dir / "signing.key";
  struct stat st {};
  if (::stat(secret_path.c_str(), &st) == 0) {
    auto bytes = read_file_bytes(secret_path);
    if (!bytes)
      return tl::unexpected(SigningError{SigningError::Kind::KeyReadFailed, bytes.error()});
    if (bytes->size() != 32) {
      // Even a key of the wrong length may hold secret material, so it is wiped before the error
      // returns.
      sodium_memzero(bytes->data(), bytes->size());
      return tl::unexpected(SigningError::key_format("Private key must be 32 bytes"));
    }
    // The key must be built before the wipe, since as_bytes is only a view of the same buffer.
    SigningKey key = key_from(as_bytes(*bytes));
    sodium_memzero(bytes->data(), bytes->size());
    return key;
  }

  std::error_code ec;
  // An existing directory is not an error here, and missing parents are created too.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return tl::unexpected(SigningError{SigningError::Kind::KeysDirCreateFailed, ec.message()});
  }
  // libsodium has to be set up before it is asked for random bytes.
  sodium::ensure_initialised();
  std::array<std::uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  SigningKey key(seed);
  sodium_memzero(seed.data(), seed.size());

  // A reference, so that no further copy of the seed is left to wipe.
  const auto& secret = key.seed();
  if (auto written = write_file_bytes(
          secret_path, std::string_view(reinterpret_cast<const char*>(secret.data()), 32), 0600);
      !written) {
    return tl::unexpected(SigningError{SigningError::Kind::KeyWriteFailed, written.error()});
  }
  // Derived from the new secret key, so the two files form a pair.
  const PublicKey public_key = key.public_key();
  if (auto written = write_file_bytes(
          dir / "signing.pub",
          std::string_view(reinterpret_cast<const char*>(public_key.bytes.data()), 32));
      !written) {
    return tl::unexpected(SigningError{SigningError::Kind::KeyWriteFailed, written.error()});
  }
  return key;
}

tl::expected<SigningKey, SigningError> load_or_generate_signing_key() {
  auto dir = default_keys_dir();
  if (!dir) return tl::unexpected(dir.error());
  return load_or_generate_signing_key_in(*dir);
}

// Reads signing.pub alone: unlike the signing side, it creates nothing when the file is absent.
tl::expected<PublicKey, SigningError> load_public_key_from(const std::filesystem::path& dir) {
  auto bytes = read_file_bytes(dir / "signing.pub");
  if (!bytes) return tl::unexpected(SigningError{SigningError::Kind::KeyReadFailed, bytes.error()});
  // The point check and the copy below both read 32 bytes, so the length must be settled first.
  if (bytes->size() != 32) {
    return tl::unexpected(SigningError::key_format("Public key must be 32 bytes"));
  }
  sodium::ensure_initialised();
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  if (crypto_core_ed25519_is_valid_point(data) != 1) {
    return tl::unexpected(SigningError::key_format("signature error: invalid Ed25519 point"));
  }
  PublicKey key;
  std::copy(data, data + 32, key.bytes.begin());
  return key;
}

tl::expected<PublicKey, SigningError> load_public_key() {
  auto dir = default_keys_dir();
  if (!dir) return tl::unexpected(dir.error());
  return load_public_key_from(*dir);
}

// Signing has a side effect on first use: with no signing.key in keys_dir, a new pair is created
// there and used at once.
tl::expected<std::string, SigningError> sign_policy_in(std::string_view policy_bytes,
                                                       std::string_view name,
                                                       std::string_view version,
                                                       std::string_view signer,
                                                       const std::filesystem::path& keys_dir) {
  auto key = load_or_generate_signing_key_in(keys_dir);
  if (!key) return tl::unexpected(key.error());
  return sign_policy_with_key(*key, policy_bytes, name, version, signer);
}

tl::expected<std::string, SigningError> sign_policy(std::string_view policy_bytes,
                                                    std::string_view name, std::string_view version,
                                                    std::string_view signer) {
  auto dir = default_keys_dir();
  if (!dir) return tl::unexpected(dir.error());
  return sign_policy_in(policy_bytes, name, version, signer, *dir);
}

// The value holds the seed as hex and is decoded afresh on each call; nothing is cached or written
// to disk.
tl::expected<SigningKey, SigningError> get_registry_signing_key() {
  const char* value = std::getenv("REGISTRY_SIGNING_KEY");
  // An unset variable and one that is not UTF-8 give the same error, SigningKeyNotSet. An empty
  // value passes this test, decodes to zero bytes and fails the length check.
  if (value == nullptr || !serialization::is_valid_utf8(value)) {
    return tl::unexpected(SigningError{SigningError::Kind::SigningKeyNotSet, {}});
  }
  auto bytes = hex::decode(value);
  if (!bytes)
    return tl::unexpected(SigningError::key_format("REGISTRY_SIGNING_KEY: " + bytes.error()));
  if (bytes->size() != 32) {
    sodium_memzero(bytes->data(), bytes->size());
    return tl::unexpected(
        SigningError::key_format("REGISTRY_SIGNING_KEY must be 64 hex chars (32 bytes)"));
  }
  // key_from relies on the length check above; the decoded bytes are wiped once the key holds
  // them.
  SigningKey key = key_from(*bytes);
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

}  // namespace tarn::policy
