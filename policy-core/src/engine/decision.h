#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "json/json_document.h"
#include "types/enums.h"

namespace tarn::policy {

// The engine's answer. The numbers are fixed: they cross the call interface.
enum class Decision : std::uint8_t { Allow = 0, Deny = 1, Unknown = 2 };

// "allow", "deny" or "unknown".
std::string_view to_string(Decision d) noexcept;

constexpr Decision decision_of(Action a) noexcept {
  return a == Action::Deny ? Decision::Deny : Decision::Allow;
}

// The JSON form: one of the three texts.
nlohmann::json decision_to_json(Decision d);

// Reads the JSON form: one of the three texts exactly, or an object whose single key is one of
// them with a null value. The error is the message text.
tl::expected<Decision, std::string> decision_from_json(const json::Node& value);

}  // namespace tarn::policy
