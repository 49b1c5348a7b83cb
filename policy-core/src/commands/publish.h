#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "commands/console.h"
#include "commands/publish_bundle.h"

namespace tarn::platform {
class SecretStore;
}

namespace tarn::policy::commands {

// The `publish` command: checks the policy at `policy_path` (as typed) for publishing, makes
// sure the registry account at `registry` has a username that is the policy's namespace,
// checks that its registry dependencies exist, packs it with the README at `readme_path` (when
// there is one) into a bundle in a new private directory under the temporary directory, and
// uploads that bundle, or stops after packing with `dry_run`. The account comes from `store`, or
// the user's own secret store. Returns 0 or 1.
std::int32_t publish_policy(std::string_view policy_path, std::string_view readme_path,
                            bool dry_run, std::string_view registry,
                            platform::SecretStore* store = nullptr, const Console& console = {});

// PUTs the bundle bytes as `name`@`version` to the registry with the stored token.
tl::expected<void, PublishError> upload_bundle(const std::vector<std::uint8_t>& bundle,
                                               std::string_view name, std::string_view version,
                                               std::string_view registry,
                                               platform::SecretStore* store);

}  // namespace tarn::policy::commands
