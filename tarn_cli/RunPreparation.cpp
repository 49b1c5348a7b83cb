/*
 * Asks the policy core for the session's policy path and child environment, and turns its JSON
 * reply into a PrepareResult. This process's own environment is checked before the core is called,
 * and the first failure ends the preparation with a message.
 */
#include "RunPreparation.h"

#include <nlohmann/json.hpp>

#include "Output.h"
#include "Utf8.h"
#include "session_functions.h"

extern char** environ;

namespace tarn::cli {
namespace {

// The child's environment crosses the core's interface as JSON text, which holds UTF-8 only:
// name the variable that cannot cross rather than pass an altered value.
std::optional<std::string> undecodableVariable() {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Only the name is reported, never the value; an entry without '=' is reported whole, since
    // substr accepts npos.
    if (!isValidUTF8(text)) return sanitizeForTerminal(text.substr(0, text.find('=')));
  }
  return std::nullopt;
}

}  // namespace

tl::expected<PrepareResult, std::string> prepareRunSession(
    const std::optional<std::string>& policyPath, const std::string& sessionId) {
  if (const auto name = undecodableVariable()) {
    return tl::unexpected("Failed to decode environment: the variable " + *name +
                          " is not valid UTF-8");
  }
  const auto prepared = bridge::prepare_run_session(policyPath, sessionId);
  if (prepared.error) return tl::unexpected(*prepared.error);
  PrepareResult result;
  result.policyPath = prepared.policy_path;
  // Without JSON the environment stays unset, which differs from "{}", an empty map.
  if (prepared.environment_json) {
    // With exceptions off, malformed text yields a discarded value, which is_object also rejects.
    const auto json = nlohmann::json::parse(*prepared.environment_json, nullptr, false);
    if (!json.is_object()) return tl::unexpected(std::string("Failed to decode environment"));
    std::map<std::string, std::string> environment;
    for (const auto& [name, value] : json.items()) {
      if (!value.is_string()) return tl::unexpected(std::string("Failed to decode environment"));
      environment.emplace(name, value.get<std::string>());
    }
    result.environment = std::move(environment);
  }
  return result;
}

}  // namespace tarn::cli
