#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffi_types.h"

namespace tarn::policy {
class SessionPolicy;
}

namespace tarn::bridge {

// Owns one session policy. May be used from several threads at once.
class SessionPolicyHandle {
 public:
  explicit SessionPolicyHandle(std::unique_ptr<tarn::policy::SessionPolicy> session);
  ~SessionPolicyHandle();
  SessionPolicyHandle(const SessionPolicyHandle&) = delete;
  SessionPolicyHandle& operator=(const SessionPolicyHandle&) = delete;

  tarn::policy::SessionPolicy& session() const noexcept { return *session_; }

 private:
  std::unique_ptr<tarn::policy::SessionPolicy> session_;
};

// The result of creating a session. The take_ accessors move their part out and leave it empty.
class SessionPolicyResult {
 public:
  std::vector<std::string> take_warnings() noexcept { return std::move(warnings_); }
  std::unique_ptr<SessionPolicyHandle> take_handle() noexcept { return std::move(handle_); }
  std::optional<std::string> take_policy_name() noexcept { return take(policy_name_); }
  std::optional<std::string> take_network_policy_json() noexcept {
    return take(network_policy_json_);
  }
  std::optional<std::string> take_error() noexcept { return take(error_); }
  std::uint32_t exec_rule_count() const noexcept { return exec_rule_count_; }

 private:
  friend struct SessionResultBuilder;
  static std::optional<std::string> take(std::optional<std::string>& part) noexcept {
    std::optional<std::string> out = std::move(part);
    part.reset();
    return out;
  }

  std::vector<std::string> warnings_;
  std::unique_ptr<SessionPolicyHandle> handle_;
  std::optional<std::string> policy_name_;
  std::optional<std::string> network_policy_json_;
  std::uint32_t exec_rule_count_ = 0;
  std::optional<std::string> error_;
};

// The arguments of an exec event, read through the caller during `session_eval_exec` only.
struct ExecEventRef {
  const void* event = nullptr;
  std::uint32_t (*arg_count)(const void* event) = nullptr;
  const char* (*arg_ptr)(const void* event, std::uint32_t index) = nullptr;
  std::size_t (*arg_len)(const void* event, std::uint32_t index) = nullptr;
};

// One run-time override as the session holds it.
struct FfiOverride {
  enum class Kind : std::uint8_t { File = 0, Network = 1, Exec = 2, IoDevice = 3 };

  FfiAction action = FfiAction::Allow;
  FfiRuleLifetime lifetime = FfiRuleLifetime::Once;
  Kind kind = Kind::File;
  std::string target;                     // the path, host, executable path or device class
  std::uint8_t file_operations = 31;      // File: the operations' bits (1 << operation); 31: all
  std::vector<std::uint16_t> ports;       // Network: empty means every port
  std::optional<FfiDirection> direction;  // Network: none means both
  std::optional<std::string> subcommand;  // Exec
  std::optional<std::string> reason;
};

struct PrepareRunResult {
  std::optional<std::string> error;
  std::optional<std::string> policy_path;
  std::optional<std::string> environment_json;  // one object of name to value
};

// Session creation. `owner`: the identity with which every file of the session is read and
// written when the process is root (the daemon passes the registering user's); none means the
// process's own. A process that is not root can only act as itself.
std::unique_ptr<SessionPolicyResult> create_session(
    std::string_view session_id, const std::optional<std::string>& policy_path,
    std::string_view cwd, std::string_view home, std::string_view user,
    std::string_view registry_url, FfiSandboxMode mode,
    std::optional<FfiIdentity> owner = std::nullopt) noexcept;
std::unique_ptr<SessionPolicyResult> create_session_from_network_json(std::string_view json,
                                                                      FfiSandboxMode mode) noexcept;
std::unique_ptr<SessionPolicyResult> create_session_empty(std::string_view session_id) noexcept;

// Evaluation.
EvalResult session_eval_filesystem(const SessionPolicyHandle& handle, std::string_view path,
                                   FfiFileOperation operation, std::int32_t pid,
                                   std::string_view process_path) noexcept;
EvalResult session_eval_network(const SessionPolicyHandle& handle, std::string_view host,
                                std::uint16_t port, FfiDirection direction, std::int32_t pid,
                                std::string_view process_path) noexcept;
EvalResult session_eval_exec(const SessionPolicyHandle& handle, std::string_view path,
                             const ExecEventRef& event, std::int32_t pid) noexcept;
EvalResult session_eval_signal(const SessionPolicyHandle& handle, std::string_view target_path,
                               std::int32_t pid, std::string_view process_path,
                               std::int32_t target_pid, std::int32_t signal) noexcept;
EvalResult session_eval_io_device(const SessionPolicyHandle& handle, std::string_view class_name,
                                  std::int32_t pid, std::string_view process_path) noexcept;
EvalResult session_eval_environment(const SessionPolicyHandle& handle,
                                    std::string_view name) noexcept;

// Test questions ("how does this policy decide ...?"): judged and audited like the evaluations
// above, but they consume no once-only override and learn nothing in the observe modes.
// `argv` is the whole argument vector, program name first.
// A path that moving the directory tree at `from` to `to` would take out of a file rule that
// denies it; `from` itself when the question cannot be answered.
std::optional<std::string> session_move_escapes_deny(const SessionPolicyHandle& handle,
                                                     std::string_view from,
                                                     std::string_view to) noexcept;
EvalResult session_test_filesystem(const SessionPolicyHandle& handle, std::string_view path,
                                   FfiFileOperation operation, std::int32_t pid,
                                   std::string_view process_path) noexcept;
EvalResult session_test_network(const SessionPolicyHandle& handle, std::string_view host,
                                std::uint16_t port, FfiDirection direction, std::int32_t pid,
                                std::string_view process_path) noexcept;
EvalResult session_test_exec(const SessionPolicyHandle& handle, std::string_view path,
                             const std::vector<std::string>& argv, std::int32_t pid) noexcept;
EvalResult session_test_io_device(const SessionPolicyHandle& handle, std::string_view class_name,
                                  std::int32_t pid, std::string_view process_path) noexcept;

// Overrides: the error text, or nothing on success.
std::optional<std::string> session_add_file_override(const SessionPolicyHandle& handle,
                                                     FfiAction action, FfiRuleLifetime lifetime,
                                                     std::string_view path,
                                                     std::optional<FfiFileOperation> operation,
                                                     std::optional<std::string> reason) noexcept;
std::optional<std::string> session_add_network_override(const SessionPolicyHandle& handle,
                                                        FfiAction action, FfiRuleLifetime lifetime,
                                                        std::string_view host,
                                                        std::vector<std::uint16_t> ports,
                                                        std::optional<FfiDirection> direction,
                                                        std::optional<std::string> reason) noexcept;
std::optional<std::string> session_add_exec_override(const SessionPolicyHandle& handle,
                                                     FfiAction action, FfiRuleLifetime lifetime,
                                                     std::string_view path,
                                                     std::optional<std::string> subcommand,
                                                     std::optional<std::string> reason) noexcept;
std::optional<std::string> session_add_io_device_override(
    const SessionPolicyHandle& handle, FfiAction action, FfiRuleLifetime lifetime,
    std::string_view class_name, std::optional<std::string> reason) noexcept;
std::uint32_t session_remove_overrides(const SessionPolicyHandle& handle,
                                       FfiRuleLifetime lifetime) noexcept;
std::uint32_t session_override_count(const SessionPolicyHandle& handle) noexcept;
// The overrides in the order they were added (a permanent one still says so).
std::vector<FfiOverride> session_current_overrides(const SessionPolicyHandle& handle) noexcept;
// What the policy says of reading (the trees allowed throughout and the places a rule may refuse
// a read), and whether an override may refuse reads since.
struct FfiReadPlan {
  std::vector<std::string> allowed;
  std::vector<std::string> narrowed;
};
FfiReadPlan session_read_plan(const SessionPolicyHandle& handle) noexcept;
bool session_reads_narrowed(const SessionPolicyHandle& handle) noexcept;
// Why the first learned rule that the policy file could not take failed; none while all were
// written.
std::optional<std::string> session_write_back_failure(const SessionPolicyHandle& handle) noexcept;

// Run preparation and path expansion.
PrepareRunResult prepare_run_session(const std::optional<std::string>& policy_path,
                                     std::string_view session_id) noexcept;
std::string expand_test_path(std::string_view path, std::string_view cwd, std::string_view home,
                             std::string_view user) noexcept;

}  // namespace tarn::bridge
