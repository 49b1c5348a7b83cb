/*
 * Builds the JSON objects that are sent as telemetry events. Each event function gathers its own
 * properties and passes them to `build_event`, which adds the properties common to all events and
 * stamps the current time. Text from callers is made valid UTF-8 before it is stored, and numbers
 * stay JSON numbers. The operating system version is read from disk once and then shared by later
 * events.
 */
#include "events.h"

#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "text/utf8_lossy.h"

namespace tarn::telemetry::events {

namespace {
// The JSON writer refuses invalid UTF-8; texts from other processes are made valid on the way in.
std::string text(std::string_view value) { return policy::unicode::utf8_lossy(value); }
}  // namespace

std::string timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // `floor` rounds towards the past, so the remainder is never negative, even before 1970: half a
  // second before the epoch becomes second -1 plus 500,000,000 ns. A plain `duration_cast` would
  // round towards zero and leave a negative fraction.
  auto seconds = floor<std::chrono::seconds>(time);
  const auto nanos = duration_cast<nanoseconds>(time - seconds).count();
  const std::time_t whole = system_clock::to_time_t(seconds);
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900,
                                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (nanos == 0) return out;
  // The coarsest unit that loses nothing is tried first: 120,000,000 ns gives ".120", 120,500,000
  // ns gives ".120500", and 120,500,001 ns needs all nine digits. Zero padding keeps 5 ms as
  // ".005".
  if (nanos % 1'000'000 == 0) return out + fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return out + fmt::format(".{:06}", nanos / 1'000);
  return out + fmt::format(".{:09}", nanos);
}

std::string os_version_of(std::string_view os_release) {
  std::istringstream lines{std::string(os_release)};
  std::string line;
  while (std::getline(lines, line)) {
    // The key has to start the line, so a commented-out entry is skipped. The first match decides,
    // and 11 is the length of the prefix.
    if (!line.starts_with("VERSION_ID=")) continue;
    std::string value = line.substr(11);
    // Only a matching pair of quotes is removed: "24.04" in single or double quotes becomes 24.04.
    // The size check keeps a lone quote character from counting as its own partner.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return "unknown";
}

const std::string& os_version() {
  // Initialisation of a function-local static runs once even when threads race for it. The string
  // is not deleted, so the returned reference stays valid while the process exits.
  static const std::string* version = [] {
    std::ifstream in("/etc/os-release");
    std::ostringstream content;
    content << in.rdbuf();
    // The stream is in a failed state when the file could not be opened, which gives the fallback.
    return new std::string(in ? os_version_of(content.str()) : "unknown");
  }();
  return *version;
}

std::string_view arch() {
#if defined(__aarch64__)
  return "aarch64";
#elif defined(__x86_64__)
  return "x86_64";
#else
  return "unknown";
#endif
}

Event build_event(std::string_view name, std::string_view distinct_id, std::string_view app_version,
                  nlohmann::json properties) {
  // A string key can't be assigned on an array or a scalar without nlohmann throwing, so anything
  // but an object is replaced by an empty one.
  if (!properties.is_object()) properties = nlohmann::json::object();
  properties["$process_person_profile"] = false;
  properties["$lib"] = "tarn-telemetry";
  properties["$lib_version"] = "0.1.0";
  properties["app_version"] = text(app_version);
  properties["os_version"] = text(os_version());
  properties["arch"] = std::string(arch());
  // The time is that of building the event, not of sending it, so a wait before sending does not
  // shift it.
  return Event{{"event", std::string(name)},
               {"distinct_id", text(distinct_id)},
               {"timestamp", timestamp(std::chrono::system_clock::now())},
               {"properties", std::move(properties)}};
}

Event app_launched(std::string_view distinct_id, std::string_view app_version) {
  return build_event("app_launched", distinct_id, app_version, nlohmann::json::object());
}

Event app_updated(std::string_view distinct_id, std::string_view app_version,
                  std::string_view previous_version, std::string_view new_version) {
  // nlohmann reads a braced list of pairs that each begin with a string as an object, so adding an
  // entry of another shape would turn these properties into an array.
  return build_event(
      "app_updated", distinct_id, app_version,
      {{"previous_version", text(previous_version)}, {"new_version", text(new_version)}});
}

Event session_started(std::string_view distinct_id, std::string_view app_version,
                      std::string_view agent_name, std::string_view policy_type,
                      std::string_view sandbox_mode) {
  return build_event("session_started", distinct_id, app_version,
                     {{"agent_name", text(agent_name)},
                      {"policy_type", text(policy_type)},
                      {"sandbox_mode", text(sandbox_mode)}});
}

Event session_ended(std::string_view distinct_id, std::string_view app_version,
                    std::uint64_t duration_seconds, std::string_view exit_reason,
                    std::uint32_t process_count) {
  return build_event("session_ended", distinct_id, app_version,
                     {{"duration_seconds", duration_seconds},
                      {"exit_reason", text(exit_reason)},
                      {"process_count", process_count}});
}

Event error(std::string_view distinct_id, std::string_view app_version, std::string_view error_type,
            std::int32_t error_code) {
  return build_event("error", distinct_id, app_version,
                     {{"error_type", text(error_type)}, {"error_code", error_code}});
}

}  // namespace tarn::telemetry::events
