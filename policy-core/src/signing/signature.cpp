/*
 * Writes, reads and checks the text armor that carries an Ed25519 signature for a policy. The
 * signature does not cover the policy bytes directly: it covers the short message from
 * signed_message, which holds their SHA-256 hash with the name, version, signer and key id.
 * sign_policy_with_key produces the armor, parse_signature reads it back without any cryptographic
 * check, and verify_signature compares the hash before it checks the signature over the rebuilt
 * message. Signer and verifier must therefore build that message byte for byte alike.
 */
#include "signing/signature.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>
#include <sodium.h>

#include "logging/logging.h"
#include "signing/base64.h"
#include "signing/hex.h"
#include "signing/sodium_init.h"
#include "text/unicode.h"

namespace tarn::policy {
namespace {

constexpr std::string_view kBeginWords = "BEGIN TARN POLICY SIGNATURE";
constexpr std::string_view kEndWords = "END TARN POLICY SIGNATURE";

std::array<std::uint8_t, crypto_hash_sha256_BYTES> sha256(std::string_view bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return digest;
}

// An unsigned 32-bit decimal number, an optional leading '+' allowed.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // One '+' is dropped by hand because from_chars accepts none, so "+7" gives 7 while "++7" is
  // refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed and the number must fit 32 bits: "7x" stops early and
  // "4294967296" is out of range, so both are refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// sodium_memzero is needed because an ordinary memset on memory about to die may be optimised
// away.
SigningKey::~SigningKey() { sodium_memzero(seed_.data(), seed_.size()); }

PublicKey SigningKey::public_key() const {
  sodium::ensure_initialised();
  PublicKey key;
  // libsodium expands the seed to a 64-byte secret key even though only the public half is wanted
  // here, so this stack copy has to be wiped as well.
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  crypto_sign_seed_keypair(key.bytes.data(), secret.data(), seed_.data());
  sodium_memzero(secret.data(), secret.size());
  return key;
}

std::string compute_content_hash(std::string_view policy_bytes) {
  sodium::ensure_initialised();
  return "SHA256:" + hex::encode(sha256(policy_bytes));
}

std::string get_key_id(const PublicKey& key) {
  sodium::ensure_initialised();
  const auto digest =
      sha256(std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
  return hex::encode(std::span(digest).first(8));
}

std::string signed_message(std::string_view name, std::string_view version,
                           std::string_view content_hash, std::string_view signer,
                           std::string_view key_id) {
  // Any change to this text, even to its spacing or final line feed, makes signatures already
  // issued fail to verify.
  return fmt::format(
      "tarn-policy-signature-v1\nPolicyName: {}\nPolicyVersion: {}\nContentHash: {}\nSigner: "
      "{}\nKeyId: {}\n",
      name, version, content_hash, signer, key_id);
}

tl::expected<ParsedSignature, SigningError> parse_signature(std::string_view armor) {
  std::vector<std::string_view> lines;
  // The lines are views into the armor, not copies. A final line feed adds no empty line: "a\n"
  // gives only "a", because start then equals the size.
  for (std::size_t start = 0; start <= armor.size();) {
    const std::size_t end = armor.find('\n', start);
    if (end == std::string_view::npos) {
      if (start < armor.size()) lines.push_back(armor.substr(start));
      break;
    }
    lines.push_back(armor.substr(start, end - start));
    start = end + 1;
  }

  auto find_line = [&](std::string_view words) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(words) != std::string_view::npos) return i;
    }
    // The index one past the last line stands for "not found"; the callers compare against it.
    return lines.size();
  };
  const std::size_t begin = find_line(kBeginWords);
  if (begin == lines.size())
    return tl::unexpected(SigningError::signature_format("Missing BEGIN marker"));
  // This search starts again at the first line, so a stray END line ahead of BEGIN is an error
  // even if another END follows.
  const std::size_t end = find_line(kEndWords);
  if (end == lines.size())
    return tl::unexpected(SigningError::signature_format("Missing END marker"));
  // The BEGIN line also contains the END words; an END line must follow it.
  if (end <= begin) {
    return tl::unexpected(SigningError::signature_format("END marker before BEGIN marker"));
  }

  ParsedSignature parsed;
  std::string body;
  // The pointer to member lets one loop store each header in its own field. A repeated header
  // overwrites the earlier value.
  struct Header {
    std::string_view prefix;
    std::string ParsedSignature::*field;
  };
  static constexpr Header kHeaders[] = {
      {"PolicyName: ", &ParsedSignature::policy_name},
      {"PolicyVersion: ", &ParsedSignature::policy_version},
      {"ContentHash: ", &ParsedSignature::content_hash},
      {"Signer: ", &ParsedSignature::signer},
      {"KeyId: ", &ParsedSignature::key_id},
  };
  for (std::size_t i = begin + 1; i < end; ++i) {
    // Trimming removes the '\r' of CRLF line ends. It also cuts the space after an empty header
    // value, so "Signer: " becomes "Signer:", matches no prefix, is skipped for its colon and
    // leaves the field empty.
    const std::string_view line = unicode::trim_white_space(lines[i]);
    if (line.empty()) continue;
    if (line.starts_with("Version: ")) {
      auto version = parse_u32(line.substr(9));
      if (!version) return tl::unexpected(SigningError::signature_format("Invalid version"));
      parsed.version = *version;
      continue;
    }
    bool header = false;
    for (const Header& h : kHeaders) {
      if (line.starts_with(h.prefix)) {
        parsed.*h.field = std::string(line.substr(h.prefix.size()));
        header = true;
        break;
      }
    }
    // Standard Base64 uses neither '-' nor ':', so unknown headers and dashed lines can be dropped
    // without losing any of the body.
    if (header || line.starts_with('-') || line.find(':') != std::string_view::npos) continue;
    body += line;
  }

  auto decoded = base64::decode(body);
  if (!decoded) {
    return tl::unexpected(SigningError::signature_format("Invalid base64: " + decoded.error()));
  }
  // The copy below writes into a fixed 64-byte array, so the size must be checked first.
  if (decoded->size() != parsed.signature.size()) {
    return tl::unexpected(SigningError::signature_format("Signature must be 64 bytes"));
  }
  std::copy(decoded->begin(), decoded->end(), parsed.signature.begin());
  return parsed;
}

tl::expected<void, SigningError> verify_signature(std::string_view policy_bytes,
                                                  const ParsedSignature& signature,
                                                  const PublicKey& key) {
  const std::string hash = compute_content_hash(policy_bytes);
  // The signature vouches only for the hash in the header; without this comparison a genuine
  // signature would pass with any policy bytes. It compares exact text, so the prefix and the
  // letter case of the digits matter.
  if (hash != signature.content_hash) {
    TARN_LOG(Error, "Content hash mismatch \u2014 policy bytes don't match signed hash",
             {{"policy", signature.policy_name},
              {"version", signature.policy_version},
              {"expected_hash", hash},
              {"signature_hash", signature.content_hash},
              {"content_len", std::to_string(policy_bytes.size())}});
    return tl::unexpected(SigningError::verification_failed());
  }
  const std::string message =
      signed_message(signature.policy_name, signature.policy_version, signature.content_hash,
                     signature.signer, signature.key_id);
  // libsodium returns 0 for a valid signature. A miss is normal while verify_signature_any walks
  // through several keys.
  if (crypto_sign_verify_detached(signature.signature.data(),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key.bytes.data()) != 0) {
    TARN_LOG(Debug, "Ed25519 signature verification failed \u2014 public key does not match",
             {{"policy", signature.policy_name},
              {"version", signature.policy_version},
              {"key_id", signature.key_id},
              {"signer", signature.signer}});
    return tl::unexpected(SigningError::verification_failed());
  }
  return {};
}

tl::expected<void, SigningError> verify_signature_any(std::string_view policy_bytes,
                                                      const ParsedSignature& signature,
                                                      std::span<const PublicKey> trusted_keys) {
  TARN_LOG(Debug, "Verifying bundle signature",
           {{"policy", signature.policy_name},
            {"version", signature.policy_version},
            {"key_count", std::to_string(trusted_keys.size())},
            {"signer", signature.signer},
            {"key_id", signature.key_id}});
  // With no keys the loop body never runs and the result is a failure. A content hash mismatch
  // fails alike for each key and logs an error each time.
  for (std::size_t i = 0; i < trusted_keys.size(); ++i) {
    TARN_LOG(Debug, "Trying public key",
             {{"key_index", std::to_string(i)}, {"key_hex", hex::encode(trusted_keys[i].bytes)}});
    if (verify_signature(policy_bytes, signature, trusted_keys[i])) {
      TARN_LOG(Debug, "Signature verified successfully", {{"key_index", std::to_string(i)}});
      return {};
    }
  }
  TARN_LOG(Error, "Signature verification failed \u2014 no public key matched",
           {{"policy", signature.policy_name},
            {"version", signature.policy_version},
            {"key_count", std::to_string(trusted_keys.size())}});
  return tl::unexpected(SigningError::verification_failed());
}

std::string sign_policy_with_key(const SigningKey& key, std::string_view policy_bytes,
                                 std::string_view name, std::string_view version,
                                 std::string_view signer) {
  sodium::ensure_initialised();
  const std::string key_id = get_key_id(key.public_key());
  const std::string hash = compute_content_hash(policy_bytes);
  const std::string message = signed_message(name, version, hash, signer, key_id);

  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  crypto_sign_seed_keypair(public_key.data(), secret.data(), key.seed().data());
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  // No length is asked for, since an Ed25519 signature always has 64 bytes.
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret.data());
  sodium_memzero(secret.data(), secret.size());

  return fmt::format(
      "-----BEGIN TARN POLICY SIGNATURE-----\nVersion: 1\nPolicyName: {}\nPolicyVersion: "
      "{}\nContentHash: {}\nSigner: {}\nKeyId: {}\n\n{}\n-----END TARN POLICY SIGNATURE-----\n",
      name, version, hash, signer, key_id, base64::encode(signature));
}

}  // namespace tarn::policy
