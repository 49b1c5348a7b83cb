#pragma once

#include <string_view>

namespace tarn::policy {

// The name matcher of environment rules (and of I/O-device override classes), byte-exact and
// case-sensitive: "" matches only "", "*" and "**" match all, '*X*' contains X, '*X' ends with
// X, 'X*' starts with X, anything else is the name itself.
bool matches_pattern(std::string_view name, std::string_view pattern) noexcept;

}  // namespace tarn::policy
