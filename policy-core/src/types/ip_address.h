#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarn::policy {

// An IPv4 or IPv6 address. IPv4 uses the first four bytes; the rest stay zero.
class IpAddress {
 public:
  enum class Family : std::uint8_t { V4 = 0, V6 = 1 };

  IpAddress() noexcept = default;
  static IpAddress v4(const std::array<std::uint8_t, 4>& bytes) noexcept;
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes) noexcept;

  // Dotted decimal (no leading zeros) or the standard IPv6 text form with "::" compression and
  // an optional dotted IPv4 tail; no brackets, no zone. Nothing else is accepted.
  static std::optional<IpAddress> parse(std::string_view text) noexcept;

  Family family() const noexcept { return family_; }
  bool is_v4() const noexcept { return family_ == Family::V4; }
  bool is_v6() const noexcept { return family_ == Family::V6; }
  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return is_v4() ? 4 : 16; }
  std::uint8_t max_prefix() const noexcept { return is_v4() ? 32 : 128; }

  // The IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
  std::optional<IpAddress> to_ipv4_mapped() const noexcept;

  // Dotted decimal for IPv4, RFC 5952 for IPv6 (IPv4-mapped addresses with a dotted tail).
  std::string to_string() const;

  // The longest text that to_string() and to_chars() produce.
  static constexpr std::size_t kMaxTextLength = 45;
  // Writes the to_string() form into `out` without allocating; returns its length.
  std::size_t to_chars(std::span<char, kMaxTextLength> out) const noexcept;

  bool operator==(const IpAddress&) const noexcept = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace tarn::policy
