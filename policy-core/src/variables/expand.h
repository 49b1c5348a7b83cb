#pragma once

#include <string>
#include <string_view>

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

}  // namespace tarn::policy
