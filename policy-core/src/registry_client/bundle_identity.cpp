/*
 * Matches a signature's policy name and version against the requested ones, and builds the file
 * name for a stored bundle.
 */
#include <algorithm>

#include <fmt/format.h>

#include "registry_client/bundle.h"

namespace tarn::policy {

// An empty result means that both match; otherwise it holds the error text, and a wrong name is
// reported before a wrong version.
std::optional<std::string> verify_bundle_identity(const ParsedSignature& signature,
                                                  std::string_view name, std::string_view version) {
  if (signature.policy_name != name) {
    return fmt::format(
        "Bundle identity mismatch: requested policy '{}' but bundle is signed as '{}'", name,
        signature.policy_name);
  }
  if (signature.policy_version != version) {
    return fmt::format(
        "Bundle identity mismatch: requested version '{}' of '{}' but bundle is signed as version "
        "'{}'",
        version, name, signature.policy_version);
  }
  return std::nullopt;
}

std::string store_file_name(std::string_view name, std::string_view version) {
  std::string safe(name);
  // A slash left in would be read as a directory separator: "acme/base" at "1.2.0" becomes
  // "acme-base-1.2.0".
  std::replace(safe.begin(), safe.end(), '/', '-');
  return fmt::format("{}-{}", safe, version);
}

}  // namespace tarn::policy
