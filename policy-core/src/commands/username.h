#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "commands/console.h"
#include "commands/publish_bundle.h"

namespace tarn::platform {
class SecretStore;
}

namespace tarn::policy::commands {

// The message of the first username rule that `candidate` (already trimmed and lower-cased)
// breaks: 2 to 39 bytes, a letter a-z first, only a-z, 0-9 and '-', no '-' at the end, no "--".
std::optional<std::string> username_problem(std::string_view candidate);

// The registry account's username (its policy namespace), asked of the registry at `registry`
// with the stored token (from `store`, or the user's own secret store). An account without one
// lets the user claim one on the console, prompting until a claim succeeds or the answer is
// empty.
tl::expected<std::string, PublishError> ensure_username(std::string_view registry,
                                                        platform::SecretStore* store,
                                                        const Console& console);

}  // namespace tarn::policy::commands
