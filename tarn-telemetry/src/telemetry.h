#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "events.h"

namespace tarn::telemetry {

namespace worker {
class Sender;
}

// Anonymous usage events of one process: set up once by `init`, then each `track_*` builds an
// event and hands it to the sender, unless the process is not set up or telemetry is off.
// Nothing here blocks on the network or reports a failure.
class Telemetry {
 public:
  // `sender` is asked for only when the first event is queued.
  explicit Telemetry(std::function<worker::Sender&()> sender) : sender_(std::move(sender)) {}

  // Only the first call does anything: the identity, and the endpoint from the settings (their
  // override, else the build's endpoint), are fixed for the rest of the process.
  void init(std::string_view app_version);

  void track_app_launched();
  void track_app_updated(std::string_view previous_version, std::string_view new_version);
  void track_session_started(std::string_view agent_name, std::string_view policy_type,
                             std::string_view sandbox_mode);
  void track_session_ended(std::uint64_t duration_seconds, std::string_view exit_reason,
                           std::uint32_t process_count);
  void track_error(std::string_view error_type, std::int32_t error_code);

 private:
  template <typename Build>
  void track(Build&& build);

  std::function<worker::Sender&()> sender_;
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  // Written once under `once_`, read only after `ready_`.
  std::string app_version_;
  std::string distinct_id_;
  std::string endpoint_;
};

// The process's telemetry, over the process-wide sender; never destroyed.
Telemetry& process_telemetry();

void init(std::string_view app_version);
void track_app_launched();
void track_app_updated(std::string_view previous_version, std::string_view new_version);
void track_session_started(std::string_view agent_name, std::string_view policy_type,
                           std::string_view sandbox_mode);
void track_session_ended(std::uint64_t duration_seconds, std::string_view exit_reason,
                         std::uint32_t process_count);
void track_error(std::string_view error_type, std::int32_t error_code);

}  // namespace tarn::telemetry
