#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarn::telemetry::events {

// An event object: {"event", "distinct_id", "timestamp", "properties"}; nlohmann's object keeps
// its keys sorted at every level, as the wire form wants.
using Event = nlohmann::json;

// Wraps `properties` (an object) with the common properties (which win over an own property
// of the same name), the event name, the identity and the time.
Event build_event(std::string_view name, std::string_view distinct_id, std::string_view app_version,
                  nlohmann::json properties);

Event app_launched(std::string_view distinct_id, std::string_view app_version);
Event app_updated(std::string_view distinct_id, std::string_view app_version,
                  std::string_view previous_version, std::string_view new_version);
Event session_started(std::string_view distinct_id, std::string_view app_version,
                      std::string_view agent_name, std::string_view policy_type,
                      std::string_view sandbox_mode);
Event session_ended(std::string_view distinct_id, std::string_view app_version,
                    std::uint64_t duration_seconds, std::string_view exit_reason,
                    std::uint32_t process_count);
Event error(std::string_view distinct_id, std::string_view app_version, std::string_view error_type,
            std::int32_t error_code);

// UTC, "2026-03-01T08:15:02.120": the fraction with 3, 6 or 9 digits, none when zero; no zone.
std::string timestamp(std::chrono::system_clock::time_point time);

// The operating system's version, once per process: VERSION_ID of /etc/os-release (the Linux
// counterpart of the product version), else "unknown".
const std::string& os_version();

// The version of os-release text: VERSION_ID's value without quotes, else "unknown".
std::string os_version_of(std::string_view os_release);

// The processor architecture this build runs on.
std::string_view arch();

}  // namespace tarn::telemetry::events
