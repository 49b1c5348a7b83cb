/*
 * Gates usage events and hands them to a sender. `init` collects the identity, endpoint and
 * version once and then raises a ready flag; the tracking methods all pass through `track`, which
 * drops the event unless that flag is up and the settings allow it. The free functions at the end
 * forward to one shared object for the process. Calls made before `init` has finished are dropped,
 * not kept for later.
 */
#include "telemetry.h"

#include <fmt/format.h>

#include "capture.h"
#include "identity.h"
#include "logging/logging.h"
#include "settings.h"
#include "worker.h"

namespace tarn::telemetry {

void Telemetry::init(std::string_view app_version) {
  // Threads that call at the same time wait here until the first one has finished. If the body
  // throws, the flag is not used up and a later call tries again.
  std::call_once(once_, [&] {
    distinct_id_ = identity::get_or_create().to_string();
    const settings::Settings current = settings::load();
    endpoint_ = current.telemetry_url.value_or(std::string(capture::default_endpoint()));
    app_version_ = std::string(app_version);
    TARN_LOG(Debug, fmt::format("telemetry: initialized (version={}, endpoint={})", app_version_,
                                endpoint_));
    // This store must stay last. Its release order pairs with the acquire load in `track`, so a
    // thread that sees true also sees the three strings complete and can read them without a lock.
    ready_.store(true, std::memory_order_release);
  });
}

// Takes a callable instead of a finished event, so nothing is built when the event is dropped. The
// template can be defined here because it is private and its callers are in this file.
template <typename Build>
void Telemetry::track(Build&& build) {
  if (!ready_.load(std::memory_order_acquire)) {
    TARN_LOG(Debug, "telemetry: not initialized, dropping event");
    return;
  }
  // Asked for each event, so a switch changed during the run takes effect without another `init`;
  // the endpoint, by contrast, stays as `init` found it.
  if (!settings::is_enabled()) {
    TARN_LOG(Debug, "telemetry: disabled, dropping event");
    return;
  }
  sender_().send(build(), endpoint_);
}

void Telemetry::track_app_launched() {
  track([&] { return events::app_launched(distinct_id_, app_version_); });
}

void Telemetry::track_app_updated(std::string_view previous_version, std::string_view new_version) {
  // Capturing by reference works because `track` calls the lambda before it returns, while the
  // caller's views are still valid. The event holds its own copies of the texts.
  track([&] {
    return events::app_updated(distinct_id_, app_version_, previous_version, new_version);
  });
}

void Telemetry::track_session_started(std::string_view agent_name, std::string_view policy_type,
                                      std::string_view sandbox_mode) {
  track([&] {
    // The raw agent name is reduced to a family name or "other" before it enters the event, so a
    // custom name does not leave the process through this property.
    return events::session_started(distinct_id_, app_version_,
                                   capture::normalize_agent_name(agent_name), policy_type,
                                   sandbox_mode);
  });
}

void Telemetry::track_session_ended(std::uint64_t duration_seconds, std::string_view exit_reason,
                                    std::uint32_t process_count) {
  track([&] {
    return events::session_ended(distinct_id_, app_version_, duration_seconds, exit_reason,
                                 process_count);
  });
}

void Telemetry::track_error(std::string_view error_type, std::int32_t error_code) {
  track([&] { return events::error(distinct_id_, app_version_, error_type, error_code); });
}

Telemetry& process_telemetry() {
  // Created on first use by whichever free function runs first. The lambda delays the lookup of
  // the sender, so `init` alone does not ask for it.
  static Telemetry* telemetry =
      new Telemetry([]() -> worker::Sender& { return worker::process_sender(); });
  return *telemetry;
}

void init(std::string_view app_version) { process_telemetry().init(app_version); }
void track_app_launched() { process_telemetry().track_app_launched(); }
void track_app_updated(std::string_view previous_version, std::string_view new_version) {
  process_telemetry().track_app_updated(previous_version, new_version);
}
void track_session_started(std::string_view agent_name, std::string_view policy_type,
                           std::string_view sandbox_mode) {
  process_telemetry().track_session_started(agent_name, policy_type, sandbox_mode);
}
void track_session_ended(std::uint64_t duration_seconds, std::string_view exit_reason,
                         std::uint32_t process_count) {
  process_telemetry().track_session_ended(duration_seconds, exit_reason, process_count);
}
void track_error(std::string_view error_type, std::int32_t error_code) {
  process_telemetry().track_error(error_type, error_code);
}

}  // namespace tarn::telemetry
