#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::agent {

// A prompt's identity: a random UUID, written in canonical upper-case form.
class PromptId {
 public:
  static PromptId random();
  // Accepts the canonical 36-character form in either case; anything else is none.
  static std::optional<PromptId> parse(std::string_view text);

  std::string text() const;
  bool operator==(const PromptId&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace tarn::agent
