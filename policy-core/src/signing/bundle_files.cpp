/*
 * Gets a policy and its signature out of a bundle in memory or an extracted directory, and checks
 * one against the other. The bundle route runs through extract_bundle_files, the directory route
 * through read_dir_with; both then parse the armor and hand the raw policy bytes to a verify
 * callback. The public functions differ in that callback, which accepts one key or a list of keys.
 * parse_bundle shares the extraction but leaves out the signature check.
 */
#include "signing/bundle_files.h"

#include <functional>
#include <optional>

#include <fmt/format.h>

#include "parser/parser.h"
#include "serialization/utf8.h"
#include "signing/bundle_archive.h"
#include "signing/file_bytes.h"

namespace tarn::policy {
namespace {

// The common path of both bundle verifiers. Each step returns its own error at once, so a caller
// that receives a signature knows that verify accepted it for the policy bytes of this bundle.
tl::expected<ParsedSignature, SigningError> verify_with(
    std::span<const std::uint8_t> bundle,
    const std::function<tl::expected<void, SigningError>(std::string_view, const ParsedSignature&)>&
        verify) {
  auto files = extract_bundle_files(bundle);
  if (!files) return tl::unexpected(std::move(files.error()));
  auto parsed = parse_signature(files->armor);
  if (!parsed) return parsed;
  if (auto ok = verify(files->policy_bytes, *parsed); !ok) return tl::unexpected(ok.error());
  return parsed;
}

tl::expected<VerifiedPolicy, SigningError> read_dir_with(
    const std::filesystem::path& dir,
    const std::function<tl::expected<void, SigningError>(std::string_view, const ParsedSignature&)>&
        verify) {
  // Names the full path in the error, so the two reads below can be told apart.
  auto read = [](const std::filesystem::path& path) -> tl::expected<std::string, SigningError> {
    auto bytes = read_file_bytes(path);
    if (!bytes) {
      return tl::unexpected(SigningError::bundle_format(
          fmt::format("Failed to read {}: {}", path.string(), bytes.error())));
    }
    return std::move(*bytes);
  };
  // The policy is read first: when both files are absent, the error names policy.yml.
  auto policy_bytes = read(dir / "policy.yml");
  if (!policy_bytes) return tl::unexpected(std::move(policy_bytes.error()));
  auto armor = read(dir / "SIGNATURE");
  if (!armor) return tl::unexpected(std::move(armor.error()));
  // The armor is parsed as text and must be UTF-8; the policy bytes go to verify as they are,
  // because the signature is checked over raw bytes.
  if (!serialization::is_valid_utf8(*armor)) {
    return tl::unexpected(SigningError::bundle_format(fmt::format(
        "Failed to read {}: stream did not contain valid UTF-8", (dir / "SIGNATURE").string())));
  }
  auto parsed = parse_signature(*armor);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  if (auto ok = verify(*policy_bytes, *parsed); !ok) return tl::unexpected(ok.error());
  // The buffer that verify saw is moved out, not read again, so a later change to the file on disk
  // cannot alter what the caller gets.
  return VerifiedPolicy{std::move(*parsed), std::move(*policy_bytes)};
}

}  // namespace

tl::expected<BundleFiles, SigningError> extract_bundle_files(std::span<const std::uint8_t> bundle) {
  auto fail = [](std::string detail) {
    return tl::unexpected(SigningError::bundle_format(std::move(detail)));
  };
  BundleArchive archive(bundle);
  if (auto opened = archive.open(); !opened) {
    return fail("Failed to read archive: " + opened.error());
  }
  // Optionals tell an absent file from an empty one: an empty policy.yml counts as found and does
  // not end in "Missing policy.yml".
  std::optional<std::string> policy_bytes;
  std::optional<std::string> armor;
  // Every header is read, even once both files are in hand: a later entry of the same name is
  // refused here rather than written over the verified one on extraction.
  for (;;) {
    auto entry = archive.next();
    // A refused name or damaged header fails the whole bundle, even when it belongs to an entry
    // that would have been skipped.
    if (!entry) return fail("Failed to read archive entry: " + entry.error());
    if (!*entry) break;
    if (!(*entry)->has_path) return fail("Failed to read entry path: the entry has no path");
    // Refers into entry, so it is valid for this iteration only.
    const std::string& path = (*entry)->path;
    // The full name must match: "sub/policy.yml" is skipped, while "./policy.yml" never gets here
    // because next refuses it.
    if (path != "policy.yml" && path != "SIGNATURE") continue;
    // Must run before the following next call, which moves past this entry's data.
    auto data = archive.read_data();
    if (!data) return fail(fmt::format("Failed to read {}: {}", path, data.error()));
    if (path == "policy.yml") {
      policy_bytes = std::move(*data);
    } else {
      if (!serialization::is_valid_utf8(*data)) {
        return fail("Failed to read SIGNATURE: stream did not contain valid UTF-8");
      }
      armor = std::move(*data);
    }
  }
  if (!policy_bytes) return fail("Missing policy.yml");
  if (!armor) return fail("Missing SIGNATURE");
  return BundleFiles{std::move(*policy_bytes), std::move(*armor)};
}

tl::expected<ParsedSignature, SigningError> verify_bundle_signature_any(
    std::span<const std::uint8_t> bundle, std::span<const PublicKey> trusted_keys) {
  // The callback borrows trusted_keys; verify_with runs it before returning, so the reference
  // stays valid.
  return verify_with(bundle, [&](std::string_view bytes, const ParsedSignature& signature) {
    return verify_signature_any(bytes, signature, trusted_keys);
  });
}

tl::expected<ParsedSignature, SigningError> verify_bundle_signature(
    std::span<const std::uint8_t> bundle, const PublicKey& key) {
  return verify_with(bundle, [&](std::string_view bytes, const ParsedSignature& signature) {
    return verify_signature(bytes, signature, key);
  });
}

// SIGNATURE must be present and valid UTF-8 even here, as extraction demands it, but its armor is
// not parsed. A policy from this function therefore says nothing about who signed it.
tl::expected<Policy, SigningError> parse_bundle(std::span<const std::uint8_t> bundle) {
  auto files = extract_bundle_files(bundle);
  if (!files) return tl::unexpected(std::move(files.error()));
  // Checked ahead of the parser so that bad encoding gets its own error with the byte index.
  if (auto bad = serialization::first_invalid_utf8(files->policy_bytes)) {
    return tl::unexpected(SigningError::bundle_format(
        fmt::format("Invalid UTF-8 in policy.yml: invalid utf-8 sequence from index {}", *bad)));
  }
  auto policy = parse_policy(files->policy_bytes);
  if (!policy) {
    return tl::unexpected(
        SigningError::bundle_format("Failed to parse policy.yml: " + policy.error().to_string()));
  }
  return std::move(*policy);
}

tl::expected<VerifiedPolicy, SigningError> read_verified_policy_any(
    const std::filesystem::path& dir, std::span<const PublicKey> trusted_keys) {
  return read_dir_with(dir, [&](std::string_view bytes, const ParsedSignature& signature) {
    return verify_signature_any(bytes, signature, trusted_keys);
  });
}

tl::expected<VerifiedPolicy, SigningError> read_verified_policy(const std::filesystem::path& dir,
                                                                const PublicKey& key) {
  return read_dir_with(dir, [&](std::string_view bytes, const ParsedSignature& signature) {
    return verify_signature(bytes, signature, key);
  });
}

}  // namespace tarn::policy
