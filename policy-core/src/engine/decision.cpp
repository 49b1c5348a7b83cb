/*
 * Turns a Decision into its text and JSON forms and reads it back, with a message for input that
 * fits neither accepted shape. Both directions rest on one table indexed by the enum's number, so
 * a written value reads back as itself. Failed reads hand their message back as the error value.
 */
#include "engine/decision.h"

#include <array>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarn::policy {
namespace {

// The index is cast to Decision and back, so the order must follow the enum's numbers 0, 1, 2.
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
std::string describe(const json::Node& value) {
  using Kind = json::Node::Kind;
  switch (value.kind) {
    case Kind::Null:
      return "unit value";
    case Kind::Bool:
      return fmt::format("boolean `{}`", value.boolean);
    case Kind::Signed:
      return fmt::format("integer `{}`", value.signed_number);
    case Kind::Unsigned:
      return fmt::format("integer `{}`", value.unsigned_number);
    case Kind::Float:
      return fmt::format("floating point `{}`", value.real);
    case Kind::String:
      return fmt::format("string \"{}\"", value.text);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

}  // namespace

std::string_view to_string(Decision d) noexcept {
  const auto i = static_cast<std::size_t>(d);
  // A number outside the table, such as 7, gives "unknown" instead of an index past its end.
  return i < kTexts.size() ? kTexts[i] : std::string_view("unknown");
}

nlohmann::json decision_to_json(Decision d) { return std::string(to_string(d)); }

tl::expected<Decision, std::string> decision_from_json(const json::Node& value) {
  if (value.kind == json::Node::Kind::String) {
    if (auto d = parse_text(value.text)) return *d;
    return tl::unexpected(unknown_variant(value.text));
  }
  if (value.kind == json::Node::Kind::Object) {
    // An empty object is refused here too, so front() below has a member to return.
    if (value.members.size() != 1) {
      return tl::unexpected(std::string("invalid value: map, expected map with a single key"));
    }
    const json::Node::Member& entry = value.members.front();
    auto d = parse_text(entry.key);
    if (!d) return tl::unexpected(unknown_variant(entry.key));
    // The key is judged first: {"maybe": 3} reports an unknown variant, {"deny": 3} an integer
    // where unit was expected.
    if (entry.value.kind != json::Node::Kind::Null) {
      return tl::unexpected(fmt::format("invalid type: {}, expected unit", describe(entry.value)));
    }
    return *d;
  }
  return tl::unexpected(fmt::format("invalid type: {}, expected enum Decision", describe(value)));
}

}  // namespace tarn::policy
