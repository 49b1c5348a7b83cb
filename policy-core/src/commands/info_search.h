#pragma once

#include <cstdint>
#include <string_view>

#include "commands/console.h"

namespace tarn::policy::commands {

// The `info` command: shows the latest version of the published policy `name` (details,
// dependencies, versions) from the registry at `registry` (empty: the default registry).
// Returns 0, or 1 after one "Error: " line.
std::int32_t info_policy(std::string_view name, std::string_view registry,
                         const Console& console = {});

// The `search` command: lists up to `limit` (at most 100) published policies that match
// `query`. Returns 0, or 1 after one "Error: " line.
std::int32_t search_policies(std::string_view query, std::uint64_t limit, std::string_view registry,
                             const Console& console = {});

}  // namespace tarn::policy::commands
