#pragma once

// The run preparation of the policy core, as the session runner uses it: the policy file in use
// and the environment the child receives.

#include <map>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace tarn::cli {

struct PrepareResult {
  std::optional<std::string> policyPath;
  std::optional<std::map<std::string, std::string>> environment;
};

// The failure is the message to show as it is.
tl::expected<PrepareResult, std::string> prepareRunSession(
    const std::optional<std::string>& policyPath, const std::string& sessionId);

}  // namespace tarn::cli
