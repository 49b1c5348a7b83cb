#pragma once

#include <string>
#include <string_view>

#include "events.h"

namespace tarn::policy {
class HttpClient;
}

namespace tarn::telemetry::capture {

// The endpoint this build posts events to when the settings name none.
std::string_view default_endpoint();

// The agent's family name for the events ("claude" for "Claude-Code"), "other" for names not
// known; only lower-cased, not trimmed or split.
std::string normalize_agent_name(std::string_view name);

// Posts {"batch": [event]} to `endpoint` once; the outcome is only logged.
void send_with_client(const policy::HttpClient& client, std::string_view endpoint,
                      const events::Event& event);

}  // namespace tarn::telemetry::capture
