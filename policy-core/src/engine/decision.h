#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "types/enums.h"

namespace tarn::policy {

// The answer of every evaluation.
enum class Decision : std::uint8_t { Allow = 0, Deny = 1, Unknown = 2 };

constexpr std::string_view to_string(Decision d) noexcept {
  switch (d) {
    case Decision::Allow:
      return "allow";
    case Decision::Deny:
      return "deny";
    case Decision::Unknown:
      return "unknown";
  }
  return "unknown";
}

constexpr Decision decision_of(Action a) noexcept {
  return a == Action::Allow ? Decision::Allow : Decision::Deny;
}

}  // namespace tarn::policy
