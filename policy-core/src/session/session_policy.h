#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "engine/decision.h"
#include "engine/policy_engine.h"
#include "engine/segment.h"
#include "fs_identity/fs_identity.h"
#include "session/git_control.h"
#include "session/override_matching.h"
#include "session/override_types.h"
#include "session/read_plan.h"
#include "types/policy.h"
#include "variables/variable_context.h"

namespace tarn::policy {

// What every session evaluation returns: the decision, and whether it is allow only because an
// observe mode let an unknown (or, with overwrite, a denied) operation through.
struct EvalResult {
  Decision decision = Decision::Unknown;
  bool observed = false;
  bool operator==(const EvalResult&) const = default;
};

// What an evaluation may change in its session. An enforced evaluation answers an operation of
// the session: it consumes a matching once-only override and, in the observe modes, learns the
// rule it let through. A test evaluation answers a question about the policy and changes nothing
// (it is audited alike).
enum class Evaluation : std::uint8_t { Enforce, Test };

// The policy of one supervised session: the compiled engine plus run-time overrides, the mode,
// learning in the observe modes, environment rules, signals and one audit record per decision.
//
// Thread safety: evaluations, `add_override` and the other override operations may run on any
// number of threads at once. The engine and environment rules are immutable; the override list
// has a read-write lock taken exclusively for each scan (a once-only override may be consumed);
// rewrites of the policy file are serialised by a separate mutex, shared by every session policy
// of the process that writes the same file. The two are never held together.
class SessionPolicy {
 public:
  // `new`: the policy as given, no policy file, no home.
  static std::unique_ptr<SessionPolicy> create(std::string session_id, const Policy& policy);
  // `owner`: the identity with which the policy file is rewritten (none: the process's own).
  static std::unique_ptr<SessionPolicy> create_with_path(
      std::string session_id, const Policy& policy, std::string policy_path,
      std::optional<FsIdentity> owner = std::nullopt);
  // The policy's variables are expanded first; the home comes from the context.
  static std::unique_ptr<SessionPolicy> create_with_context(std::string session_id,
                                                            const Policy& policy,
                                                            const VariableContext& context);
  // `protected_files`: the files the policy was read from, kept from the session's changes as a
  // ".tarn" directory is.
  static std::unique_ptr<SessionPolicy> create_with_context_and_path(
      std::string session_id, const Policy& policy, const VariableContext& context,
      std::string policy_path, std::optional<FsIdentity> owner = std::nullopt,
      std::vector<std::string> protected_files = {});
  // A policy whose variables are already expanded (`expand_variables_within`), with its home.
  static std::unique_ptr<SessionPolicy> create_expanded_with_path(
      std::string session_id, const Policy& expanded, std::string home, std::string policy_path,
      std::optional<FsIdentity> owner = std::nullopt,
      std::vector<std::string> protected_files = {});

  SessionPolicy(const SessionPolicy&) = delete;
  SessionPolicy& operator=(const SessionPolicy&) = delete;

  void set_mode(SandboxMode mode) noexcept { mode_.store(mode, std::memory_order_relaxed); }
  SandboxMode mode() const noexcept { return mode_.load(std::memory_order_relaxed); }
  const std::string& session_id() const noexcept { return session_id_; }
  const std::optional<std::string>& policy_path() const noexcept { return policy_path_; }
  const std::vector<std::string>& protected_files() const noexcept { return protected_files_; }
  // Whether `operation` on `path` would change one of the policy's own files: any change of the
  // file itself, a rename or delete of a directory that holds it.
  bool changes_policy_file(std::string_view path, FileOperation operation) const noexcept;
  const std::optional<FsIdentity>& owner() const noexcept { return owner_; }

  EvalResult evaluate_filesystem(std::string_view path, FileOperation operation,
                                 const AuditContext& context,
                                 Evaluation evaluation = Evaluation::Enforce);
  EvalResult evaluate_network(std::string_view host, std::uint16_t port, Direction direction,
                              const AuditContext& context,
                              Evaluation evaluation = Evaluation::Enforce);
  // `argv` is the whole argument vector, program name first.
  EvalResult evaluate_exec(std::string_view path, std::span<const std::string> argv,
                           const AuditContext& context,
                           Evaluation evaluation = Evaluation::Enforce);
  EvalResult evaluate_io_device(std::string_view class_name, const AuditContext& context,
                                Evaluation evaluation = Evaluation::Enforce);
  EvalResult evaluate_signal(std::string_view target_path, const SignalAuditContext& context);
  Decision evaluate_environment(std::string_view name) const;
  // A path that moving the tree at `from` to `to` would take out of a file rule denying it
  // beneath `from` (the policy's rules; asked before a directory is moved, not audited).
  std::optional<std::string> move_escapes_deny(std::string_view from, std::string_view to) const {
    return engine_.move_escapes_deny(from, to);
  }

  // Adds a run-time override; a permanent one is also merged into the policy file at once.
  // On failure the override list is as it was and the error is the text to show.
  tl::expected<void, std::string> add_override(const PolicyOverride& override_);
  // Removes every override whose effective lifetime is `lifetime` (permanent ones count as
  // session ones); returns how many.
  std::uint32_t remove_overrides(RuleLifetime lifetime);
  std::uint32_t override_count() const;

  // What the policy file says of reading (its variables expanded), fixed for the session.
  const ReadPlan& read_plan() const noexcept { return read_plan_; }
  // True from the first override that may refuse a read on: what the plan allowed may be
  // refused from then on.
  bool reads_narrowed() const noexcept { return reads_narrowed_.load(std::memory_order_acquire); }
  // The overrides as added (a permanent one still says so), oldest first.
  std::vector<PolicyOverride> current_overrides() const;
  // Why the first learned rule (one with the reason "observed") that could not be written into
  // the policy file failed; nothing while every learned rule was written. The operation was
  // allowed all the same, so this is the only trace of a rule the file does not keep.
  std::optional<std::string> write_back_failure() const;

 private:
  struct CompiledFilesystem {
    PathPattern pattern;
    FileOperations operations;
  };
  struct CompiledNetwork {
    std::string host;
    std::optional<OverrideHostPattern> host_pattern;  // when the host holds '*'
    std::optional<std::vector<std::uint16_t>> ports;  // sorted; none: every port
    std::optional<Direction> direction;
  };
  struct CompiledExec {
    PathPattern pattern;
    std::optional<std::string> subcommand;
  };
  struct CompiledIoDevice {
    std::string class_name;
  };
  using CompiledRule =
      std::variant<CompiledFilesystem, CompiledNetwork, CompiledExec, CompiledIoDevice>;

  struct CompiledOverride {
    std::uint64_t id = 0;  // identifies the entry for its removal after a failed write-back
    PolicyOverride override_;
    CompiledRule compiled;
    Action action = Action::Allow;
    RuleLifetime lifetime = RuleLifetime::Once;  // permanent is held as session
  };

  SessionPolicy(std::string session_id, const Policy& policy,
                std::optional<std::string> policy_path, std::optional<std::string> home,
                std::optional<FsIdentity> owner, std::vector<std::string> protected_files = {});

  static CompiledRule compile(const OverrideRule& rule);

  // Walks the overrides oldest first; the first entry for which `matches` holds answers. An
  // enforced evaluation consumes a once-only entry (under the exclusive lock).
  template <typename Matches>
  std::optional<Action> match_override(Evaluation evaluation, Matches&& matches);

  std::optional<Action> check_exec_overrides(std::string_view path,
                                             std::span<const std::string> argv,
                                             Evaluation evaluation);
  EvalResult mode_step(Decision engine_decision) const noexcept;
  void learn(const PolicyOverride& learned, std::string_view kind, std::string_view target);

  tl::expected<void, std::string> persist_rule(const PolicyOverride& override_);

  void audit_file_access(std::string_view path, FileOperation operation, Decision decision,
                         const AuditContext& context) const;
  void audit_network_access(std::string_view host, std::uint16_t port, Decision decision,
                            const AuditContext& context) const;
  void audit_exec_access(std::string_view path, Decision decision,
                         const AuditContext& context) const;
  void audit_io_device_access(std::string_view class_name, Decision decision,
                              const AuditContext& context) const;
  void audit_signal_access(std::string_view target_path, Decision decision,
                           const SignalAuditContext& context) const;

  const std::string session_id_;
  const PolicyEngine engine_;
  const std::optional<std::string> policy_path_;
  const std::optional<std::string> home_;
  const std::vector<std::string> protected_files_;
  const GitControlRules git_control_rules_;
  // Whose rights rewrite the policy file: a root daemon must not write where its user may not.
  const std::optional<FsIdentity> owner_;
  const std::optional<EnvironmentRules> environment_;
  std::atomic<SandboxMode> mode_{SandboxMode::Sandbox};
  const ReadPlan read_plan_;
  std::atomic<bool> reads_narrowed_{false};

  mutable std::mutex write_back_failure_mutex_;
  std::optional<std::string> write_back_failure_;  // guarded by write_back_failure_mutex_

  mutable std::shared_mutex overrides_mutex_;
  std::vector<CompiledOverride> overrides_;
  // Lets evaluations skip the lock while no override exists.
  std::atomic<std::size_t> override_entries_{0};
  std::uint64_t next_override_id_ = 1;  // under overrides_mutex_

  // Serialises rewrites of the policy file; shared with other session policies of that file.
  std::shared_ptr<std::mutex> file_lock_;
};

}  // namespace tarn::policy
