#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tarn::policy::serialization {

// Where a scalar stands in block YAML: a mapping key must stay on one line.
enum class YamlScalarPlace : std::uint8_t { Key, Value };

// Writes `text` so that the policy reader reads back the same string: plain where that reads as
// a string, in single quotes where plain would read as another type (or YAML does not allow it
// plain), as a literal block when it has line breaks, in double quotes with escapes otherwise. A
// literal block's lines are indented by `indent` spaces; the result never ends with a line
// break. Fails when `text` is not valid UTF-8.
tl::expected<std::string, std::string> render_yaml_scalar(std::string_view text,
                                                          YamlScalarPlace place,
                                                          std::size_t indent);

}  // namespace tarn::policy::serialization
