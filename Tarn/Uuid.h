#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::app {

// A prompt's identity as the agent writes it: a UUID, canonical text in upper case.
class Uuid {
 public:
  static Uuid random();
  // The standard 36-character form with hyphens, either case; anything else is none.
  static std::optional<Uuid> parse(std::string_view text);

  std::string text() const;
  bool operator==(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace tarn::app
