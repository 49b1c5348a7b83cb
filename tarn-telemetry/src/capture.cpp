/*
 * Maps agent names to a fixed set of family names and posts single events as JSON to an endpoint
 * chosen by the caller. The two jobs are independent and share no mutable state: the name table is
 * constant, and the default endpoint is a string built into the binary.
 */
#include "capture.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "logging/logging.h"
#include "registry_client/http_client.h"
#include "text/lower_case.h"

#ifndef TARN_TELEMETRY_ENDPOINT
#error "TARN_TELEMETRY_ENDPOINT is set by the build"
#endif

namespace tarn::telemetry::capture {
namespace {

// The left side must be lower-case, because it is compared with a lower-cased name; the right side
// is what gets reported. The row count is part of the type, so it has to change with the rows: a
// count set too high would add empty pairs, and those would match an empty name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 31> kAgents = {{
    {"aider", "aider"},
    {"bolt", "bolt"},
    {"claude", "claude"},
    {"claude-code", "claude"},
    {"cline", "cline"},
    {"codex", "codex"},
    {"openai-codex", "codex"},
    {"continue", "continue"},
    {"copilot", "copilot"},
    {"github-copilot", "copilot"},
    {"cursor", "cursor"},
    {"devin", "devin"},
    {"gemini", "gemini"},
    {"gemini-cli", "gemini"},
    {"goose", "goose"},
    {"junie", "junie"},
    {"kimi", "kimi"},
    {"kimi-cli", "kimi"},
    {"kiro", "kiro"},
    {"kiro-cli", "kiro"},
    {"nanoclaw", "nanoclaw"},
    {"open-interpreter", "open-interpreter"},
    {"interpreter", "open-interpreter"},
    {"openclaw", "openclaw"},
    {"opencode", "opencode"},
    {"openhands", "openhands"},
    {"plandex", "plandex"},
    {"pdx", "plandex"},
    {"qwen", "qwen"},
    {"qwen-code", "qwen"},
    {"windsurf", "windsurf"},
}};

}  // namespace

std::string_view default_endpoint() { return TARN_TELEMETRY_ENDPOINT; }

std::string normalize_agent_name(std::string_view name) {
  const std::string lower = policy::unicode::to_lowercase(name);
  for (const auto& [accepted, result] : kAgents) {
    // The whole name must match: "GitHub-Copilot" gives "copilot", while "claude code" with a
    // space gives "other".
    if (lower == accepted) return std::string(result);
  }
  return "other";
}

void send_with_client(const policy::HttpClient& client, std::string_view endpoint,
                      const events::Event& event) {
  policy::HttpRequest request;
  request.method = "POST";
  request.url = std::string(endpoint);
  request.content_type = "application/json";
  // The explicit array keeps the single event wrapped as a one-element list. With the replace
  // handler, invalid UTF-8 is written as U+FFFD instead of making `dump` throw.
  request.body = nlohmann::json{{"batch", nlohmann::json::array({event})}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto response = client.send(request);
  if (!response) {
    TARN_LOG(Debug, fmt::format("telemetry: failed to send event: {}", response.error()));
  } else if (!policy::is_success(response->status)) {
    TARN_LOG(Debug,
             fmt::format("telemetry: server returned {}", policy::status_text(response->status)));
  } else {
    TARN_LOG(Debug, "telemetry: event sent successfully");
  }
}

}  // namespace tarn::telemetry::capture
