#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "types/ip_address.h"

namespace tarn::policy {

// The destination of a network rule: a host-name pattern, one address, or an address block.
class HostPattern {
 public:
  enum class Kind : std::uint8_t { Hostname = 0, Ip = 1, Cidr = 2 };

  struct Hostname {
    std::string text;  // as written; may hold '*' wildcards
    bool operator==(const Hostname&) const = default;
  };
  struct Cidr {
    IpAddress address;  // as written: host bits are kept
    std::uint8_t prefix = 0;
    bool operator==(const Cidr&) const = default;
  };

  HostPattern() = default;
  static HostPattern hostname(std::string text) { return HostPattern(Hostname{std::move(text)}); }
  static HostPattern ip(IpAddress address) { return HostPattern(address); }
  static HostPattern cidr(IpAddress address, std::uint8_t prefix) {
    return HostPattern(Cidr{address, prefix});
  }

  // Parses a pattern; the error is the fixed message text.
  static tl::expected<HostPattern, std::string> from_str(std::string_view text);

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  const Hostname* as_hostname() const noexcept { return std::get_if<Hostname>(&value_); }
  const IpAddress* as_ip() const noexcept { return std::get_if<IpAddress>(&value_); }
  const Cidr* as_cidr() const noexcept { return std::get_if<Cidr>(&value_); }

  // The display text: the host name as written, or the canonical address form.
  std::string to_string() const;

  bool operator==(const HostPattern&) const = default;
  std::size_t hash() const noexcept;

 private:
  template <typename T>
  explicit HostPattern(T v) : value_(std::move(v)) {}

  std::variant<Hostname, IpAddress, Cidr> value_;
};

}  // namespace tarn::policy

template <>
struct std::hash<tarn::policy::HostPattern> {
  std::size_t operator()(const tarn::policy::HostPattern& p) const noexcept { return p.hash(); }
};
