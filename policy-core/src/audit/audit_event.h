#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/decision.h"
#include "types/enums.h"

namespace tarn::policy::audit {

// The variants of one audit record; each gives the event type and the keys after it.
struct SessionStart {
  std::string_view cwd;
  std::int32_t agent_pid = 0;
  std::string_view agent_path;
  std::string_view policy_path;
};
struct SessionEnd {
  std::int32_t process_count = 0;
};
struct FileAccess {
  std::string_view path;
  FileOperation operation = FileOperation::Read;
  Decision decision = Decision::Unknown;
};
struct NetworkAccess {
  std::string_view host;
  std::uint16_t port = 0;
  Decision decision = Decision::Unknown;
};
struct ExecAccess {
  std::string_view target_path;
  Decision decision = Decision::Unknown;
};
struct IoDeviceAccess {
  std::string_view class_name;
  Decision decision = Decision::Unknown;
};
struct SignalAccess {
  std::int32_t target_pid = 0;
  std::string_view target_path;
  std::int32_t signal = 0;
  Decision decision = Decision::Unknown;
};
struct SystemDeny {
  std::string_view event;
  std::string_view target;
};
struct ProcessAccess {
  std::int32_t target_pid = 0;
  std::string_view event;
  Decision decision = Decision::Unknown;
};
struct PolicyOverride {
  std::string_view lifetime;
  std::string_view target;
  std::optional<std::string_view> operation;
};

using AuditEventKind =
    std::variant<SessionStart, SessionEnd, FileAccess, NetworkAccess, ExecAccess, IoDeviceAccess,
                 SignalAccess, SystemDeny, ProcessAccess, PolicyOverride>;

// Local wall-clock time with its UTC offset.
struct Timestamp {
  std::time_t seconds = 0;
  std::uint32_t nanos = 0;
  std::int32_t utc_offset = 0;  // seconds east of UTC

  static Timestamp now() noexcept;
  // RFC 3339: fraction only when not zero (3, 6 or 9 digits), "Z" for a zero offset.
  std::string to_rfc3339() const;
  void append_rfc3339(std::string& out) const;
};

// One record. It holds views of its texts: build it and write it within one call.
struct AuditEvent {
  AuditEventKind kind;
  Timestamp timestamp;
  std::string_view session_id;
  std::int32_t pid = 0;           // 0: no acting process
  std::string_view process_path;  // empty: none

  static AuditEvent make(AuditEventKind kind, std::string_view session_id, std::int32_t pid,
                         std::string_view process_path) noexcept {
    return AuditEvent{kind, Timestamp::now(), session_id, pid, process_path};
  }

  // The record as one JSON line, line feed included.
  std::string to_json_line() const;
  void append_json_line(std::string& out) const;
};

}  // namespace tarn::policy::audit
