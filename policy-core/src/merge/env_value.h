#pragma once

#include <string>
#include <string_view>

#include "variables/variable_context.h"

namespace tarn::policy {

// Expands a value that an environment section sets: $SESSION_ID, $CWD, $HOME and $USER, each
// also in the ${NAME} form. No leading "~" or "." and no path normalisation: values need not be
// paths. $TARN_SESSION_ID stays as written.
std::string expand_env_value(std::string_view value, const VariableContext& context);

}  // namespace tarn::policy
