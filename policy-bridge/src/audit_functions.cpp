/*
 * Carries audit calls across the bridge into the core's audit log and keeps a failure from
 * reaching the caller. Calls that record file paths first ask whether the log is initialized,
 * convert an enumeration if they have one, shorten the paths with sanitize_path, and then hand one
 * AuditEvent to audit::write. So audit_init has to come first, or those calls return without a
 * trace. The void calls run inside guarded and drop a failure silently; audit_user_directory and
 * read_logs have a result to give and choose a fallback value instead.
 */
#include "audit_functions.h"

#include <fmt/format.h>

#include "audit/audit_writer.h"
#include "commands/logs.h"
#include "ffi_enums.h"
#include "logging/logging.h"
#include "tracing.h"

namespace tarn::bridge {
namespace {

namespace audit = tarn::policy::audit;
// Runs `f` and swallows whatever it throws. The wrapper is noexcept and so are its callers, so an
// exception that got past the catch-all would end the process through std::terminate.
template <typename F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
    // Audit records are best effort; nothing may cross the interface.
  }
}

}  // namespace

void audit_init(std::string_view log_dir, std::string_view home) noexcept {
  // The path and the string are built inside the lambda, so a failed allocation there is swallowed
  // like a failure of init itself.
  guarded([&] { audit::init(std::filesystem::path(log_dir), std::string(home)); });
}

void audit_flush() noexcept {
  guarded([] { audit::flush(); });
}

void audit_set_session_owner(std::string_view session_id, std::uint32_t uid) noexcept {
  guarded([&] { audit::set_session_owner(session_id, static_cast<uid_t>(uid)); });
}

void audit_forget_session_owner(std::string_view session_id) noexcept {
  guarded([&] { audit::forget_session_owner(session_id); });
}

std::string audit_user_directory(std::string_view log_dir, std::uint32_t uid) noexcept {
  try {
    return audit::AuditWriter::copy_directory(std::filesystem::path(log_dir),
                                              static_cast<uid_t>(uid))
        .string();
  } catch (...) {
    // The return type has no room for an error, so a failure yields the log directory itself in
    // place of the user's own.
    return std::string(log_dir);
  }
}

void audit_log_session_start(std::string_view session_id, std::string_view cwd, std::int32_t pid,
                             std::string_view process_path, std::int32_t agent_pid,
                             std::string_view agent_path, std::string_view policy_path) noexcept {
  guarded([&] {
    if (!audit::is_initialized()) return;
    // The shortened strings are locals that live until the lambda ends, so the event may refer to
    // them without a copy while write runs.
    std::string process = audit::sanitize_path(process_path);
    std::string agent = audit::sanitize_path(agent_path);
    std::string policy = audit::sanitize_path(policy_path);
    audit::write(audit::AuditEvent::make(audit::SessionStart{cwd, agent_pid, agent, policy},
                                         session_id, pid, process));
  });
}

void audit_log_session_end(std::string_view session_id, std::int32_t process_count) noexcept {
  guarded([&] {
    // The end belongs to the session and not to one process, hence pid 0 and an empty process
    // path. There is no path to shorten, so nothing is prepared ahead of the write.
    audit::write(audit::AuditEvent::make(audit::SessionEnd{process_count}, session_id, 0, ""));
  });
}

void audit_log_system_deny(std::string_view session_id, std::int32_t pid,
                           std::string_view process_path, std::string_view event_name,
                           std::string_view target) noexcept {
  guarded([&] {
    if (!audit::is_initialized()) return;
    std::string process = audit::sanitize_path(process_path);
    std::string shortened = audit::sanitize_path(target);
    audit::write(audit::AuditEvent::make(audit::SystemDeny{event_name, shortened}, session_id, pid,
                                         process));
  });
}

void audit_log_process_access(std::string_view session_id, std::int32_t pid,
                              std::string_view process_path, std::int32_t target_pid,
                              std::string_view event_name, FfiDecision decision) noexcept {
  guarded([&] {
    if (!audit::is_initialized()) return;
    // A record with a decision that no one can read back would misreport; it is refused.
    auto checked = to_core(decision);
    if (!checked) {
      // The record is dropped, and this error line with the session and pid is what remains of it.
      TARN_LOG(Error, fmt::format("audit_log_process_access refused: {}", checked.error()),
               {{"session_id", std::string(session_id)}, {"pid", std::to_string(pid)}});
      return;
    }
    std::string process = audit::sanitize_path(process_path);
    audit::write(audit::AuditEvent::make(audit::ProcessAccess{target_pid, event_name, *checked},
                                         session_id, pid, process));
  });
}

void audit_log_network(std::string_view session_id, std::int32_t pid, std::string_view process_path,
                       std::string_view host, std::uint16_t port, FfiDecision decision) noexcept {
  guarded([&] {
    if (!audit::is_initialized()) return;
    // Decisions 0 to 2 pass. A 3 is refused with "invalid decision: 3" and no network record is
    // written.
    auto checked = to_core(decision);
    if (!checked) {
      TARN_LOG(Error, fmt::format("audit_log_network refused: {}", checked.error()),
               {{"session_id", std::string(session_id)}, {"pid", std::to_string(pid)}});
      return;
    }
    std::string process = audit::sanitize_path(process_path);
    audit::write(audit::AuditEvent::make(audit::NetworkAccess{host, port, *checked}, session_id,
                                         pid, process));
  });
}

void audit_log_policy_override(std::string_view session_id, std::string_view lifetime,
                               std::string_view target,
                               const std::optional<std::string>& operation) noexcept {
  guarded([&] {
    if (!audit::is_initialized()) return;
    std::string shortened = audit::sanitize_path(target);
    std::optional<std::string_view> op;
    // The view points into the caller's string, which outlives this call. An absent operation
    // stays absent in the record and does not turn into an empty text.
    if (operation) op = *operation;
    audit::write(
        audit::AuditEvent::make(audit::PolicyOverride{lifetime, shortened, op}, session_id, 0, ""));
  });
}

std::int32_t read_logs(std::string_view log_dir, std::uint64_t count,
                       const std::optional<std::string>& session_id, bool deny_only) noexcept {
  init_tracing();
  try {
    // A true result stands for no log file found and becomes exit status 1; an exception gives the
    // same status, so the two differ only in what was printed.
    return tarn::policy::commands::read_logs(std::filesystem::path(log_dir), count, session_id,
                                             deny_only)
               ? 1
               : 0;
  } catch (...) {
    return 1;
  }
}

}  // namespace tarn::bridge
