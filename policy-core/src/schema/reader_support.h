#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tarn::policy::reader {

// What the policy readers (YAML and network-policy JSON) share: the accepted texts, the expected
// texts of their errors, and the way errors name things.

inline constexpr std::array<std::string_view, 2> kActionVariants = {"allow", "deny"};
inline constexpr std::array<std::string_view, 2> kDirectionVariants = {"inbound", "outbound"};
inline constexpr std::array<std::string_view, 3> kTransportVariants = {"tcp", "udp", "all"};
inline constexpr std::array<std::string_view, 6> kNetworkRuleFields = {
    "host", "transports", "ports", "direction", "action", "precedence"};

inline constexpr std::string_view kPortsExpected = "\"all\" or a list of port numbers";
inline constexpr std::string_view kHostExpected = "a hostname, IP address, or CIDR pattern";

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);

// The readers' own error texts; `what` is a value as `describe` of each reader names it.
std::string invalid_type(std::string_view what, std::string_view expected);
std::string invalid_value(std::string_view what, std::string_view expected);
std::string unknown_field(std::string_view key, std::span<const std::string_view> fields);
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);
std::string unknown_variant(std::string_view text, std::span<const std::string_view> variants);
// A string where "all" or a list is accepted (ports, environment allow).
std::string not_all_or_list(std::string_view text);
inline constexpr std::string_view kEmptyPortList =
    "port list cannot be empty; use 'ports: all' to match all ports";

// The index of `key` among `fields`; fields.size() when it is not one of them.
std::size_t field_index(std::span<const std::string_view> fields, std::string_view key) noexcept;

// A floating-point value as the errors show it: always with a decimal point or an exponent.
std::string float_text(double v);

// The path of keys to the value being read ("network.rules[0].host"); scopes push and pop.
class KeyPath {
 public:
  class Scope {
   public:
    Scope(std::string& path, std::string_view segment);
    ~Scope() { path_.resize(size_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::string& path_;
    std::size_t size_;
  };

  Scope key(std::string_view name) { return Scope(path_, name); }
  Scope index(std::size_t i) { return Scope(path_, fmt::format("[{}]", i)); }
  const std::string& text() const noexcept { return path_; }

 private:
  std::string path_;
};

}  // namespace tarn::policy::reader
