#pragma once

#include <string>

#include <tl/expected.hpp>

#include "serialization/json_writer.h"
#include "serialization/policy_value.h"
#include "serialization/yaml_writer.h"

namespace tarn::policy::serialization {

// The writers of every policy type (a whole `Policy`, a section, a rule, a value). Writing never
// changes the document; the only failure is a string that is not valid UTF-8, which the reader
// never produces.

// Block YAML, ending with a line break. Policy files get it through `serialize_policy`, which
// puts the schema comment in front.
template <typename T>
tl::expected<std::string, std::string> to_yaml(const T& value) {
  return write_yaml(to_value(value));
}

// Pretty-printed JSON (two spaces per level) appended to `out`, with no final line break.
template <typename T>
tl::expected<void, std::string> append_json(const T& value, std::string& out) {
  return write_json(to_value(value), JsonLayout::Pretty, out);
}

// JSON on one line, without spaces.
template <typename T>
tl::expected<std::string, std::string> to_compact_json(const T& value) {
  std::string out;
  if (auto r = write_json(to_value(value), JsonLayout::Compact, out); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  return out;
}

}  // namespace tarn::policy::serialization
