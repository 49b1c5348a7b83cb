#pragma once

#include <string>
#include <string_view>

namespace tarn::policy::text {

// Appends `value` as the inside of a JSON string. Invalid UTF-8 becomes U+FFFD so that every
// line we write stays valid UTF-8.
void append_json_escaped(std::string& out, std::string_view value);

}  // namespace tarn::policy::text
