#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ffi_types.h"

namespace tarn::bridge {

// The daemon's audit calls; each writes one record when the audit log is installed.
void audit_init(std::string_view log_dir, std::string_view home) noexcept;
void audit_flush() noexcept;
// The session's records go to its owner's own copy of the log as well (not for root, who reads
// the log itself); once the session is gone, its owner is forgotten.
void audit_set_session_owner(std::string_view session_id, std::uint32_t uid) noexcept;
void audit_forget_session_owner(std::string_view session_id) noexcept;
// Where a user's copy of the log lies in the log directory.
std::string audit_user_directory(std::string_view log_dir, std::uint32_t uid) noexcept;
void audit_log_session_start(std::string_view session_id, std::string_view cwd, std::int32_t pid,
                             std::string_view process_path, std::int32_t agent_pid,
                             std::string_view agent_path, std::string_view policy_path) noexcept;
void audit_log_session_end(std::string_view session_id, std::int32_t process_count) noexcept;
void audit_log_system_deny(std::string_view session_id, std::int32_t pid,
                           std::string_view process_path, std::string_view event_name,
                           std::string_view target) noexcept;
void audit_log_process_access(std::string_view session_id, std::int32_t pid,
                              std::string_view process_path, std::int32_t target_pid,
                              std::string_view event_name, FfiDecision decision) noexcept;
// One network decision the network filter reported for a session's flow.
void audit_log_network(std::string_view session_id, std::int32_t pid, std::string_view process_path,
                       std::string_view host, std::uint16_t port, FfiDecision decision) noexcept;
void audit_log_policy_override(std::string_view session_id, std::string_view lifetime,
                               std::string_view target,
                               const std::optional<std::string>& operation) noexcept;

// The `logs` command: exit status 1 when no log file was found, else 0.
std::int32_t read_logs(std::string_view log_dir, std::uint64_t count,
                       const std::optional<std::string>& session_id, bool deny_only) noexcept;

}  // namespace tarn::bridge
