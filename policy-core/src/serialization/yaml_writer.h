#pragma once

#include <string>

#include <tl/expected.hpp>

#include "serialization/value.h"

namespace tarn::policy::serialization {

// Block YAML: no document markers, two spaces per level, a sequence under a key at the key's own
// indentation, "[]" and "{}" for empty collections, no line folding, a final line break. Fails
// only on a string that is not valid UTF-8.
tl::expected<std::string, std::string> write_yaml(const Value& value);

}  // namespace tarn::policy::serialization
