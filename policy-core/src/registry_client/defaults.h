#pragma once

#include <string_view>

namespace tarn::policy {

// The registry that policies and their dependencies come from when none is configured. Written
// without a trailing slash; also the address of the policy schema named in every policy file.
inline constexpr std::string_view kDefaultRegistryUrl = "https://registry.quorlin.xyz";

}  // namespace tarn::policy
