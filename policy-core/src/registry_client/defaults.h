#pragma once

#include <string_view>

namespace tarn::policy {

// The registry that policies and their dependencies come from when none is configured: a build
// setting (TARN_DEFAULT_REGISTRY_URL), written without a trailing slash; also the address of the
// policy schema named in every policy file.
inline constexpr std::string_view kDefaultRegistryUrl = TARN_DEFAULT_REGISTRY_URL;

// The value of the "X-Tarn-Version" header of every registry request.
inline constexpr std::string_view kRegistryProtocolVersion = "0.1.0";

}  // namespace tarn::policy
