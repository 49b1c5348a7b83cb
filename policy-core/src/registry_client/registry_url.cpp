/*
 * Builds registry request URLs from a base, a policy name, a version and an action, refusing
 * malformed parts first. policy_url checks the name before it builds anything and the version
 * before appending it, then percent-encodes each part. The checks return the refusal text or
 * nothing, so a filled optional means failure.
 */
#include "registry_client/registry_url.h"

#include <fmt/format.h>

namespace tarn::policy {
namespace {

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Only segment is tested; whole is quoted in the refusal, so that a bad half of a two-part name is
// reported with the full name.
std::optional<std::string> check_segment(std::string_view what, std::string_view whole,
                                         std::string_view segment) {
  if (segment.empty()) return fmt::format("invalid {} '{}': empty segment", what, whole);
  if (segment == "." || segment == "..") {
    return fmt::format("invalid {} '{}': segment '{}' is not allowed", what, whole, segment);
  }
  for (char c : segment) {
    if (!allowed(c)) {
      // Where char is signed, a byte such as 0xc3 is negative; the cast makes the range test and
      // the hex text see 195.
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte < 0x7f) {
        return fmt::format("invalid {} '{}': character '{}' is not allowed", what, whole, c);
      }
      return fmt::format("invalid {}: byte 0x{:02x} is not allowed", what, byte);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_policy_name(std::string_view name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) return check_segment("policy name", name, name);
  // Catches a/b/c; the forms a/ and /b get past this test and fail below as empty segments.
  if (name.find('/', slash + 1) != std::string_view::npos) {
    return fmt::format("invalid policy name '{}': more than one '/'", name);
  }
  if (auto bad = check_segment("policy name", name, name.substr(0, slash))) return bad;
  return check_segment("policy name", name, name.substr(slash + 1));
}

std::optional<std::string> check_version_segment(std::string_view version) {
  return check_segment("version", version, version);
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (allowed(c) || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

tl::expected<std::string, std::string> policy_url(std::string_view base, std::string_view name,
                                                  std::optional<std::string_view> version,
                                                  std::optional<std::string_view> action) {
  if (auto bad = check_policy_name(name)) return tl::unexpected(std::move(*bad));
  // base must come without a trailing '/', or the URL has '//' before api.
  std::string url = fmt::format("{}/api/v1/policies/", base);
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) {
    url += percent_encode(name);
  } else {
    // The halves are encoded apart to keep the separator: percent_encode on all of acme/net would
    // give acme%2Fnet, one segment instead of two.
    url += percent_encode(name.substr(0, slash)) + "/" + percent_encode(name.substr(slash + 1));
  }
  if (version) {
    if (auto bad = check_version_segment(*version)) return tl::unexpected(std::move(*bad));
    url += "/" + percent_encode(*version);
  }
  if (action) url += "/" + percent_encode(*action);
  return url;
}

tl::expected<std::string, std::string> bundle_download_url(std::string_view base,
                                                           std::string_view name,
                                                           std::string_view version) {
  return policy_url(base, name, version, "download");
}

}  // namespace tarn::policy
