/*
 * Provides a signed policy bundle, from the cache directory when a file for that name and version
 * is there, else over HTTP. Both routes run the same two checks before bytes are returned: the
 * signature against the given key, then the name and version it was made for. A download enters
 * the cache only after passing both, and a cached file is checked again each time it is used.
 */
#include <system_error>

#include <fmt/format.h>

#include "commands/common.h"
#include "logging/logging.h"
#include "registry_client/bundle.h"
#include "registry_client/http_client.h"
#include "signing/bundle_archive.h"
#include "signing/bundle_files.h"
#include "signing/file_bytes.h"
#include "signing/keys.h"

namespace tarn::policy {

tl::expected<std::vector<std::uint8_t>, std::string> download_bundle(
    std::string_view url, const std::filesystem::path& cache_dir, std::string_view name,
    std::string_view version) {
  return download_bundle_trusting(url, cache_dir, name, version, get_registry_public_key());
}

tl::expected<std::vector<std::uint8_t>, std::string> download_bundle_trusting(
    std::string_view url, const std::filesystem::path& cache_dir, std::string_view name,
    std::string_view version, const PublicKey& key) {
  std::error_code ec;
  std::filesystem::create_directories(cache_dir, ec);
  if (ec) {
    return tl::unexpected(
        fmt::format("Failed to create cache directory '{}': {}", cache_dir.string(), ec.message()));
  }
  // The verifier takes a list of keys; this one holds just the caller's.
  const PublicKey trusted[] = {key};
  const std::filesystem::path cached = cache_dir / (store_file_name(name, version) + ".tarnpolicy");

  // symlink_status does not follow links, so a dangling link counts as present and goes to the
  // read below instead of starting a download.
  if (std::filesystem::exists(std::filesystem::symlink_status(cached, ec))) {
    auto bytes = read_file_bytes(cached);
    if (!bytes) return tl::unexpected("Failed to read cached bundle: " + bytes.error());
    std::vector<std::uint8_t> bundle(bytes->begin(), bytes->end());
    auto signature = verify_bundle_signature_any(bundle, trusted);
    if (!signature) {
      // With the file gone, a later call can download afresh; this call still fails rather than
      // turning to the network.
      std::filesystem::remove(cached, ec);
      return tl::unexpected(
          fmt::format("Cached bundle {}@{} failed signature validation (removed from cache): {}",
                      name, version, signature.error().to_string()));
    }
    if (auto mismatch = verify_bundle_identity(*signature, name, version)) {
      return tl::unexpected(std::move(*mismatch));
    }
    return bundle;
  }

  // A bundle is small; anything larger is refused while it arrives.
  auto bounded = http_client_builder()
                     .timeout(std::chrono::seconds(30))
                     .max_body_bytes(kMaxBundleBytes)
                     .build();
  if (!bounded) return tl::unexpected("Failed to download bundle: " + bounded.error());
  auto response = bounded->get(std::string(url));
  if (!response) {
    // An oversized body is told apart only by the wording of the client's error, so this prefix
    // must stay in step with that text.
    if (response.error().starts_with("response body is larger than")) {
      return tl::unexpected("Failed to read bundle: " + response.error());
    }
    return tl::unexpected("Failed to download bundle: " + response.error());
  }
  if (!is_success(response->status)) {
    return tl::unexpected("Failed to download bundle: HTTP " + status_text(response->status));
  }
  std::vector<std::uint8_t> bundle(response->body.begin(), response->body.end());
  TARN_LOG(Debug, "Downloaded bundle, verifying signature",
           {{"bundle", std::string(name)},
            {"version", std::string(version)},
            {"bytes", std::to_string(bundle.size())}});

  auto signature = verify_bundle_signature_any(bundle, trusted);
  if (!signature) {
    return tl::unexpected(fmt::format("Bundle signature validation failed for {}@{}: {}", name,
                                      version, signature.error().to_string()));
  }
  // A valid signature may belong to another bundle signed with the same key, so the name and
  // version must match too.
  if (auto mismatch = verify_bundle_identity(*signature, name, version)) {
    return tl::unexpected(std::move(*mismatch));
  }
  // Through a temporary file of its own, so that two downloads of one version never leave a
  // mix of both in the cache.
  if (auto written = atomic_write_file(cached, response->body); !written) {
    // A failed cache write fails the whole call, although the bundle has passed both checks.
    return tl::unexpected("Failed to write bundle: " + written.error());
  }
  return bundle;
}

}  // namespace tarn::policy
