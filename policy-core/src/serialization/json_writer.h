#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "serialization/value.h"

namespace tarn::policy::serialization {

enum class JsonLayout : std::uint8_t {
  Compact,  // one line, no spaces
  Pretty,   // one member or element per line, two spaces per level, ": " after keys
};

// Appends the JSON text of `value` to `out`, without a final line break. Fails only on a string
// that is not valid UTF-8; `out` may then hold part of the text.
tl::expected<void, std::string> write_json(const Value& value, JsonLayout layout, std::string& out);

// Appends `text` as a JSON string literal: quotes, backslashes and control characters escaped,
// everything else as it is.
tl::expected<void, std::string> append_json_string(std::string_view text, std::string& out);

}  // namespace tarn::policy::serialization
