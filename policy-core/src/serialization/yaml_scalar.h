#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tarn::policy::serialization {

enum class YamlScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal };

// Where a scalar stands in block YAML: a mapping key must stay on one line.
enum class YamlScalarPlace : std::uint8_t { Key, Value };

// The style that writes `text` so that the policy reader reads back the same string: plain where
// that reads as a string, single quotes where plain would read as another type (or YAML does not
// allow it plain), a literal block for text with line breaks, double quotes with escapes for the
// rest. `text` must be valid UTF-8.
YamlScalarStyle choose_yaml_scalar_style(std::string_view text, YamlScalarPlace place);

// Writes `text` in the chosen style. A literal block's lines are indented by `indent` spaces;
// the result never ends with a line break. Fails when `text` is not valid UTF-8.
tl::expected<std::string, std::string> render_yaml_scalar(std::string_view text,
                                                          YamlScalarPlace place,
                                                          std::size_t indent);

}  // namespace tarn::policy::serialization
