#pragma once

#include <map>
#include <optional>
#include <string>

#include "merge/sourced_environment.h"
#include "variables/variable_context.h"

namespace tarn::policy {

using EnvironmentMap = std::map<std::string, std::string>;

// The environment a session's command receives, before its session id is added: the whole
// process environment when the tree has no environment section; otherwise the section's `set`
// values (expanded; dropped where a deny pattern wins their name) and the process variables whose
// name an allow pattern wins. Without any pattern only the `set` values pass.
EnvironmentMap child_environment(const std::optional<SourcedEnvironment>& environment,
                                 const VariableContext& context, const EnvironmentMap& process);

}  // namespace tarn::policy
