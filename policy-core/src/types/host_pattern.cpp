/*
 * Turns the host text of a network rule into a HostPattern and back, and hashes it. from_str tries
 * the forms in a fixed order: URLs are refused, text with a slash must be an address block, then a
 * plain address is tried, and what remains must match the host-name characters. The stored kind
 * then decides how to_string and hash read the value.
 */
#include "types/host_pattern.h"

#include <functional>

#include <fmt/format.h>

#include "text/regex.h"

namespace tarn::policy {
namespace {

// HOST_PATTERN_RE: word characters in the Unicode sense, '-', '.' and '*'.
const unicode::Regex& host_pattern_re() {
  // Built once, on the first call; later calls share it.
  static const unicode::Regex re(u"^[\\w\\-.*]+$");
  return re;
}

// One or more ASCII digits with an optional leading '+', at most 255.
std::optional<unsigned> parse_prefix(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so value stays at or below 2559 and cannot overflow on long input.
    // Leading zeros pass: "+024" gives 24.
    if (value > 255) return std::nullopt;
  }
  return value;
}

void hash_combine(std::size_t& seed, std::size_t v) {
  seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Starting from the family sets IPv4 apart from IPv6; only the size() bytes in use are mixed in.
std::size_t hash_address(const IpAddress& a) {
  std::size_t h = static_cast<std::size_t>(a.family());
  for (std::size_t i = 0; i < a.size(); ++i) hash_combine(h, a.bytes()[i]);
  return h;
}

}  // namespace

tl::expected<HostPattern, std::string> HostPattern::from_str(std::string_view text) {
  if (text.empty()) return tl::unexpected(std::string("host pattern cannot be empty"));
  if (text.find("://") != std::string_view::npos) {
    return tl::unexpected(std::string("expected hostname, not URL"));
  }
  // After a slash there is no falling back to a host name. The prefix is parsed before the
  // address, so "a/b" reports the prefix error.
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    std::string_view address_part = text.substr(0, slash);
    std::string_view prefix_part = text.substr(slash + 1);
    auto prefix = parse_prefix(prefix_part);
    if (!prefix) return tl::unexpected(fmt::format("invalid CIDR prefix length '{}'", prefix_part));
    auto address = IpAddress::parse(address_part);
    if (!address)
      return tl::unexpected(fmt::format("'{}' is not a valid IP address", address_part));
    if (*prefix > address->max_prefix()) {
      return tl::unexpected(fmt::format("{} CIDR prefix length {} exceeds maximum of {}",
                                        address->is_v4() ? "IPv4" : "IPv6", *prefix,
                                        address->max_prefix()));
    }
    return cidr(*address, static_cast<std::uint8_t>(*prefix));
  }
  if (auto address = IpAddress::parse(text)) return ip(*address);
  if (host_pattern_re().full_match(text)) return hostname(std::string(text));
  return tl::unexpected(std::string("invalid hostname characters"));
}

std::string HostPattern::to_string() const {
  switch (kind()) {
    case Kind::Hostname:
      return as_hostname()->text;
    case Kind::Ip:
      return as_ip()->to_string();
    case Kind::Cidr:
      return fmt::format("{}/{}", as_cidr()->address.to_string(), as_cidr()->prefix);
  }
  return {};
}

// Mixes the kind and the fields of the active alternative, so patterns that compare equal hash
// alike.
std::size_t HostPattern::hash() const noexcept {
  std::size_t h = static_cast<std::size_t>(kind());
  switch (kind()) {
    case Kind::Hostname:
      hash_combine(h, std::hash<std::string>{}(as_hostname()->text));
      break;
    case Kind::Ip:
      hash_combine(h, hash_address(*as_ip()));
      break;
    case Kind::Cidr:
      hash_combine(h, hash_address(as_cidr()->address));
      hash_combine(h, as_cidr()->prefix);
      break;
  }
  return h;
}

}  // namespace tarn::policy
