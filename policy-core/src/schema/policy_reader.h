#pragma once

#include <string_view>

#include <tl/expected.hpp>

#include "schema/reader_error.h"
#include "types/policy.h"

namespace tarn::policy {

// Reads and validates a policy from YAML text. Either the whole policy or the first error, in
// the order in which the text is read; never a partial result.
tl::expected<Policy, ReaderError> read_policy_yaml(std::string_view text);

}  // namespace tarn::policy
