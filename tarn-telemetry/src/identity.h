#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::telemetry {

// A 128-bit UUID, written and compared as text.
class Uuid {
 public:
  // A random (version 4) UUID.
  static Uuid new_v4();
  // Any standard text form: hyphenated, 32 hexadecimal digits, in braces, or after "urn:uuid:";
  // hexadecimal digits in either case.
  static std::optional<Uuid> parse(std::string_view text);

  // Hyphenated, lower-case.
  std::string to_string() const;

  bool operator==(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

namespace identity {

// The per-user anonymous identity in ~/.tarn/telemetry_id: the stored one, or a new one that
// is stored when possible (without a home directory it is not stored at all).
Uuid get_or_create();

}  // namespace identity

}  // namespace tarn::telemetry
