#pragma once

#include <filesystem>
#include <string_view>

#include <tl/expected.hpp>

#include "parser/parse_error.h"
#include "types/policy.h"

namespace tarn::policy {

// Reads a policy from YAML text; the reader does every validation.
tl::expected<Policy, ParseError> parse_policy(std::string_view text);

// Reads a policy file: Io when it cannot be read (or is no regular file, or is too large; see
// `read_regular_file`), Yaml when its text does not parse.
tl::expected<Policy, ParseError> parse_policy_file(const std::filesystem::path& path);

}  // namespace tarn::policy
