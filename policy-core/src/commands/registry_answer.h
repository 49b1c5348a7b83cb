#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "credential_store/credentials.h"

namespace tarn::platform {
class SecretStore;
}

namespace tarn::policy::commands {

// The `message` of an error answer that is a JSON object with a string `message`; nothing for
// any other body.
std::optional<std::string> error_message_of(std::string_view body);

// The registry account stored in `store`, or in the user's own secret store when none is given.
std::optional<Credentials> account_credentials(platform::SecretStore* store);

// The base URL without its trailing '/' characters.
std::string_view without_trailing_slashes(std::string_view url);

}  // namespace tarn::policy::commands
