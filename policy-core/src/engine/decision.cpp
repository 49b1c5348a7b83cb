#include "engine/decision.h"

#include <array>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarn::policy {
namespace {

constexpr std::array<std::string_view, 3> kTexts = {"allow", "deny", "unknown"};

std::optional<Decision> parse_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    if (kTexts[i] == text) return static_cast<Decision>(i);
  }
  return std::nullopt;
}

std::string unknown_variant(std::string_view text) {
  return fmt::format("unknown variant `{}`, expected one of `allow`, `deny`, `unknown`", text);
}

// What a value of the wrong JSON type is called in a message.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "unit value";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case nlohmann::json::value_t::string:
      return fmt::format("string \"{}\"", value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "byte array";
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "value";
}

}  // namespace

std::string_view to_string(Decision d) noexcept {
  const auto i = static_cast<std::size_t>(d);
  return i < kTexts.size() ? kTexts[i] : std::string_view("unknown");
}

nlohmann::json decision_to_json(Decision d) { return std::string(to_string(d)); }

tl::expected<Decision, std::string> decision_from_json(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto d = parse_text(text)) return *d;
    return tl::unexpected(unknown_variant(text));
  }
  if (value.is_object()) {
    if (value.size() != 1) {
      return tl::unexpected(std::string("invalid value: map, expected map with a single key"));
    }
    const auto entry = value.begin();
    const std::string& key = entry.key();
    const nlohmann::json& payload = entry.value();
    auto d = parse_text(key);
    if (!d) return tl::unexpected(unknown_variant(key));
    if (!payload.is_null()) {
      return tl::unexpected(fmt::format("invalid type: {}, expected unit", describe(payload)));
    }
    return *d;
  }
  return tl::unexpected(fmt::format("invalid type: {}, expected enum Decision", describe(value)));
}

}  // namespace tarn::policy
