#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/console.h"

namespace tarn::platform {
class SecretStore;
}

namespace tarn::policy::commands {

// The `yank` command: asks the registry at `registry` (empty: the default registry) to mark
// `version` of the published policy `name` (the latest when none is given) as yanked, with an
// optional `reason`, or with `undo` to lift the mark. Needs the stored registry account (from
// `store`, or the user's own secret store). Every message, success included, goes to the error
// stream; returns 0 when the registry accepted the request, else 1.
std::int32_t yank_policy(std::string_view name, const std::optional<std::string>& version,
                         bool undo, const std::optional<std::string>& reason,
                         std::string_view registry, platform::SecretStore* store = nullptr,
                         const Console& console = {});

}  // namespace tarn::policy::commands
