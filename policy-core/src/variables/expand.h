#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "types/policy.h"
#include "variables/variable_context.h"

namespace tarn::policy {

// Expands a file or exec path (or an argument value): a leading "~", "~/", "." or "./", then
// $HOME, $CWD, $USER and $TARN_SESSION_ID, then "/.." and "/." pieces. Never fails; any other
// $NAME stays as written.
std::string expand_variables(std::string_view text, const VariableContext& context);

// The selector with its value texts expanded; the other selectors unchanged.
ArgSelector expand_arg_selector(const ArgSelector& selector, const VariableContext& context);

// A copy of the policy with every file path and every exec path and argument selector expanded;
// everything else is copied unchanged.
Policy expand_variables(const Policy& policy, const VariableContext& context);

// The same, unless the expanded file and exec patterns would hold more than `max_bytes` in all:
// then the error holds the limit, and no pattern has been expanded past it. A few bytes of
// "$CWD" stand for a path of up to 4 KiB each, so the text before expansion bounds nothing.
tl::expected<Policy, std::size_t> expand_variables_within(const Policy& policy,
                                                          const VariableContext& context,
                                                          std::size_t max_bytes);

}  // namespace tarn::policy
