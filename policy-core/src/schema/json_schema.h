#pragma once

#include <string>

namespace tarn::policy {

// The policy file format as a JSON Schema (draft-07) document, pretty-printed with two spaces:
// what editors use to check and complete policy files. Members of "properties", "definitions"
// and "required" are in name order.
std::string generate_json_schema();

}  // namespace tarn::policy
