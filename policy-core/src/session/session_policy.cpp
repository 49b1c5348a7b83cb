/*
 * Answers whether a supervised session may touch a file, run a program, reach a host, use a
 * device, send a signal or see an environment variable. Except for environment names, an
 * evaluation asks the run-time overrides first, then the immutable engine, and passes the engine's
 * answer through the session mode. What an observe mode let through may be learned as a new
 * override, and the final decision is then audited. Evaluations on different threads share the
 * override list, guarded by a read-write lock and an atomic count, and the atomic mode. Learning
 * must start only after the override scan has released that lock.
 */
#include "session/session_policy.h"

#include <algorithm>

#include <fmt/format.h>

#include "audit/audit_writer.h"
#include "engine/env_pattern.h"
#include "engine/network.h"
#include "logging/logging.h"
#include "session/policy_file_locks.h"
#include "variables/expand.h"

namespace tarn::policy {
namespace {

// Builds the argument text for the trace log: {"ls", "-l"} becomes ["ls", "-l"] and an empty
// vector becomes [].
std::string join_args(std::span<const std::string> argv) {
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + argv[i] + '"';
  }
  return out + "]";
}

std::string_view direction_text(Direction d) { return to_string(d); }

// A "." or ".." component: when the policy is read again such a path is normalised, and through
// a link ".." leads elsewhere, so the learned rule would allow another path than the one used.
bool has_dot_component(std::string_view path) {
  // "/a/../b" is cut into "", "a" and "..", which ends the search with true. "/a/..b" gives "",
  // "a" and "..b" and is accepted, because only whole components count.
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    // Without a further slash, substr(0, npos) takes the whole rest, so the last component is
    // tested before the loop breaks: "/a/.." is found too.
    const std::string_view component = path.substr(0, slash);
    if (component == "." || component == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace

// ---- construction ---------------------------------------------------------------------------

SessionPolicy::SessionPolicy(std::string session_id, const Policy& policy,
                             std::optional<std::string> policy_path,
                             std::optional<std::string> home, std::optional<FsIdentity> owner,
                             std::vector<std::string> protected_files)
    : session_id_(std::move(session_id)),
      engine_(policy),
      policy_path_(std::move(policy_path)),
      home_(std::move(home)),
      protected_files_(std::move(protected_files)),
      git_control_rules_(policy),
      owner_(std::move(owner)),
      environment_(policy.environment ? std::optional<EnvironmentRules>(policy.environment->rules)
                                      : std::nullopt),
      read_plan_(plan_reads(policy)) {
  // Without a policy path file_lock_ stays null, so code that locks it must first know that there
  // is a path.
  if (policy_path_) file_lock_ = policy_file_lock(*policy_path_);
}

// The factories call new themselves because the constructor is private, where std::make_unique
// cannot reach it.
std::unique_ptr<SessionPolicy> SessionPolicy::create(std::string session_id, const Policy& policy) {
  return std::unique_ptr<SessionPolicy>(
      new SessionPolicy(std::move(session_id), policy, std::nullopt, std::nullopt, std::nullopt));
}

std::unique_ptr<SessionPolicy> SessionPolicy::create_with_path(std::string session_id,
                                                               const Policy& policy,
                                                               std::string policy_path,
                                                               std::optional<FsIdentity> owner) {
  return std::unique_ptr<SessionPolicy>(new SessionPolicy(
      std::move(session_id), policy, std::move(policy_path), std::nullopt, std::move(owner)));
}

std::unique_ptr<SessionPolicy> SessionPolicy::create_with_context(std::string session_id,
                                                                  const Policy& policy,
                                                                  const VariableContext& context) {
  // The expanded policy is a temporary that dies once the constructor has returned, so no member
  // may keep a reference into it. Engine, git rules, environment rules and read plan are all built
  // from this expanded form.
  return std::unique_ptr<SessionPolicy>(
      new SessionPolicy(std::move(session_id), expand_variables(policy, context), std::nullopt,
                        context.home_text(), std::nullopt));
}

std::unique_ptr<SessionPolicy> SessionPolicy::create_with_context_and_path(
    std::string session_id, const Policy& policy, const VariableContext& context,
    std::string policy_path, std::optional<FsIdentity> owner,
    std::vector<std::string> protected_files) {
  return std::unique_ptr<SessionPolicy>(new SessionPolicy(
      std::move(session_id), expand_variables(policy, context), std::move(policy_path),
      context.home_text(), std::move(owner), std::move(protected_files)));
}

// Compares plain text and resolves nothing, so a path must be spelled as the entries of
// protected_files_ are to be recognised. With no protected files the answer is false.
bool SessionPolicy::changes_policy_file(std::string_view path,
                                        FileOperation operation) const noexcept {
  if (operation == FileOperation::Read) return false;
  // Renaming or deleting a directory takes the files below it along, while other operations on the
  // directory leave them in place. Only these two therefore look at parent directories.
  const bool moves = operation == FileOperation::Rename || operation == FileOperation::Delete;
  for (const std::string& file : protected_files_) {
    if (path == file) return true;
    // A directory that holds it: the file's path goes on below it.
    if (moves && file.size() > path.size() && file.starts_with(path) &&
        (path.ends_with('/') || file[path.size()] == '/')) {
      // For the file "/a/b/p", the path "/a/b" counts because file[4] is '/'. For "/a/bc/p" it
      // does not, as file[4] is 'c'. The root "/" needs the ends_with test, since the character
      // after it is no slash. The size comparison comes first and keeps the index in range.
      return true;
    }
  }
  return false;
}

std::unique_ptr<SessionPolicy> SessionPolicy::create_expanded_with_path(
    std::string session_id, const Policy& expanded, std::string home, std::string policy_path,
    std::optional<FsIdentity> owner, std::vector<std::string> protected_files) {
  return std::unique_ptr<SessionPolicy>(
      new SessionPolicy(std::move(session_id), expanded, std::move(policy_path), std::move(home),
                        std::move(owner), std::move(protected_files)));
}

// ---- overrides ------------------------------------------------------------------------------

SessionPolicy::CompiledRule SessionPolicy::compile(const OverrideRule& rule) {
  // Turns a rule into the form that the scans compare, so patterns are parsed once here and not
  // for each evaluation while the lock is held.
  if (const auto* f = std::get_if<FilesystemOverride>(&rule)) {
    return CompiledFilesystem{parse_path_pattern(f->path), f->operations};
  }
  if (const auto* n = std::get_if<NetworkOverride>(&rule)) {
    CompiledNetwork c{n->host, std::nullopt, std::nullopt, n->direction};
    // The literal host is kept beside the pattern, and evaluate_network accepts either. A host
    // without '*' gets no pattern and is compared as text.
    if (n->host.find('*') != std::string::npos) c.host_pattern.emplace(n->host);
    // An empty port list leaves ports unset, which means every port. Storing the empty list
    // instead would make a rule that matches no port.
    if (!n->ports.empty()) {
      std::vector<std::uint16_t> ports = n->ports;
      // std::unique drops only neighbouring duplicates and the later binary search needs order, so
      // the sort must come first: {443, 80, 443} becomes {80, 443, 443} and then {80, 443}.
      std::sort(ports.begin(), ports.end());
      ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
      c.ports = std::move(ports);
    }
    return c;
  }
  if (const auto* e = std::get_if<ExecOverride>(&rule)) {
    return CompiledExec{parse_path_pattern(e->path), e->subcommand};
  }
  // Takes the one alternative left over. A further kind of rule needs its own branch above, or
  // std::get throws here.
  return CompiledIoDevice{std::get<IoDeviceOverride>(rule).class_name};
}

// `matches` runs with overrides_mutex_ held and that mutex is not recursive, so it must not call
// anything that locks the list. It must also return false for rules of another kind, since all
// kinds share one list.
template <typename Matches>
std::optional<Action> SessionPolicy::match_override(Evaluation evaluation, Matches&& matches) {
  // The acquire load pairs with the release stores made when the list changes. An override added
  // at the same moment may be missed, which is the same as evaluating just before it was added.
  if (override_entries_.load(std::memory_order_acquire) == 0) return std::nullopt;
  // A test only reads, so a shared lock is enough and tests can run side by side. A once-only
  // entry gives its answer here but stays in the list.
  if (evaluation == Evaluation::Test) {
    std::shared_lock lock(overrides_mutex_);
    for (const CompiledOverride& o : overrides_) {
      if (matches(o.compiled)) return o.action;
    }
    return std::nullopt;
  }
  // The lock is exclusive from the start because a match may erase. Under a shared lock two
  // threads could both be answered by the same once-only entry.
  std::unique_lock lock(overrides_mutex_);
  for (auto it = overrides_.begin(); it != overrides_.end(); ++it) {
    if (!matches(it->compiled)) continue;
    // The action is copied before the erase, which destroys the entry. Returning straight after
    // matters too, because the iterator is then no longer valid.
    Action action = it->action;
    if (it->lifetime == RuleLifetime::Once) {
      overrides_.erase(it);
      // Stored while the lock is still held, so that the count follows the list in the same order
      // as its changes.
      override_entries_.store(overrides_.size(), std::memory_order_release);
    }
    return action;
  }
  return std::nullopt;
}

std::optional<Action> SessionPolicy::check_exec_overrides(std::string_view path,
                                                          std::span<const std::string> argv,
                                                          Evaluation evaluation) {
  LazyComponents components(path);
  return match_override(evaluation, [&](const CompiledRule& rule) {
    const auto* e = std::get_if<CompiledExec>(&rule);
    // The path's components are asked for only once an exec rule is met, so a list with none of
    // them never needs them.
    if (e == nullptr || !pattern_matches_path(e->pattern, components.get())) return false;
    if (!e->subcommand) return true;
    // A rule with a subcommand needs at least one argument after the program name: {"git"} cannot
    // match, {"git", "push"} goes on to the comparison. The empty vector that evaluate_signal
    // passes never meets such a rule.
    return argv.size() > 1 && argv_has_subcommand(argv, *e->subcommand);
  });
}

std::uint32_t SessionPolicy::remove_overrides(RuleLifetime lifetime) {
  std::unique_lock lock(overrides_mutex_);
  auto removed =
      std::erase_if(overrides_, [&](const CompiledOverride& o) { return o.lifetime == lifetime; });
  // Only the count is brought up to date. reads_narrowed_ is left as it is, so once set it
  // outlasts the override that set it.
  override_entries_.store(overrides_.size(), std::memory_order_release);
  return static_cast<std::uint32_t>(removed);
}

std::uint32_t SessionPolicy::override_count() const {
  std::shared_lock lock(overrides_mutex_);
  return static_cast<std::uint32_t>(overrides_.size());
}

// Returns copies made under the lock, so the caller can walk them while other threads change the
// list.
std::vector<PolicyOverride> SessionPolicy::current_overrides() const {
  std::shared_lock lock(overrides_mutex_);
  std::vector<PolicyOverride> out;
  out.reserve(overrides_.size());
  for (const auto& o : overrides_) out.push_back(o.override_);
  return out;
}

// ---- evaluation -----------------------------------------------------------------------------

EvalResult SessionPolicy::mode_step(Decision d) const noexcept {
  // The mode is read once, so a concurrent set_mode cannot split one decision between two modes.
  // Sandbox passes the engine's answer on, Unknown included. In the other modes Unknown becomes an
  // observed Allow, whereas Deny becomes one only under ObserveOverwrite.
  SandboxMode m = mode();
  if (m == SandboxMode::Sandbox || d == Decision::Allow) return {d, false};
  if (d == Decision::Unknown || m == SandboxMode::ObserveOverwrite) return {Decision::Allow, true};
  return {Decision::Deny, false};
}

void SessionPolicy::learn(const PolicyOverride& learned, std::string_view kind,
                          std::string_view target) {
  // A process may create a file literally named "**" or "$HOME": such a name would become a
  // pattern or a variable in the policy file, so it is allowed this once and not learned.
  bool pattern_like = target.find_first_of("*$") != std::string_view::npos ||
                      target.starts_with('~') || target.starts_with('.');
  // '*' and '$' count anywhere in the name, '~' and '.' only at its start: "/tmp/a*" and "~/x" are
  // not learned, "/tmp/a~" is.
  if (pattern_like) {
    TARN_LOG(Info, fmt::format("observe mode: not learning {} rule with pattern characters", kind),
             {{"target", std::string(target)}});
    return;
  }
  // A device class is a name and not a path, so the component test does not apply to it.
  const bool is_path = !std::holds_alternative<IoDeviceOverride>(learned.rule);
  if (is_path && has_dot_component(target)) {
    TARN_LOG(Info, fmt::format("observe mode: not learning {} rule with . or .. components", kind),
             {{"target", std::string(target)}});
    return;
  }
  // Once the rule is in the list, the next access like it is answered by match_override with
  // observed false, and so is not learned again. A failure here is only logged, as the decision
  // has already been made.
  if (auto result = add_override(learned); !result) {
    TARN_LOG(Debug, fmt::format("failed to persist observed {} rule (non-fatal)", kind),
             {{"error", result.error()}});
  }
}

EvalResult SessionPolicy::evaluate_filesystem(std::string_view path, FileOperation operation,
                                              const AuditContext& context, Evaluation evaluation) {
  TARN_LOG(Trace, "evaluate_filesystem",
           {{"path", std::string(path)},
            {"operation", std::string(to_string(operation))},
            {"session_id", session_id_}});
  // Comes before the overrides and the mode, so neither an allowing override nor an observe mode
  // can lift this denial. Reads pass on to the ordinary rules.
  if (operation != FileOperation::Read &&
      (is_tarn_protected_path(path) || changes_policy_file(path, operation))) {
    audit_file_access(path, operation, Decision::Deny, context);
    return {Decision::Deny, false};
  }
  const FileOperations bit = FileOperations::of(operation);
  LazyComponents components(path);
  // The operation must be one the rule names: an override for reading gives no answer to a write,
  // which then falls through to the engine.
  if (auto action = match_override(evaluation, [&](const CompiledRule& rule) {
        const auto* f = std::get_if<CompiledFilesystem>(&rule);
        return f != nullptr && f->operations.contains(bit) &&
               pattern_matches_path(f->pattern, components.get());
      })) {
    Decision d = decision_of(*action);
    TARN_LOG(Debug, "override matched",
             {{"path", std::string(path)}, {"decision", std::string(to_string(d))}});
    audit_file_access(path, operation, d, context);
    return {d, false};
  }
  // The protection was applied above; the engine need not test it again.
  Decision base = engine_.evaluate_filesystem_rules(path, operation);
  // A change of git's configuration or hooks is the user's to allow, not a wide rule's.
  if (base == Decision::Allow && operation != FileOperation::Read &&
      is_git_control_path(components.get()) &&
      !git_control_rules_.allow(components.get(), operation)) {
    // Unknown rather than Deny leaves the question open: Sandbox returns it as Unknown, the other
    // modes allow it as observed. This must happen before mode_step. An override that matched has
    // already returned and is not subject to this check.
    base = Decision::Unknown;
  }
  TARN_LOG(Debug, "base policy result",
           {{"path", std::string(path)},
            {"operation", std::string(to_string(operation))},
            {"decision", std::string(to_string(base))}});
  EvalResult result = mode_step(base);
  if (result.observed && evaluation == Evaluation::Enforce) {
    TARN_LOG(Info, "observe mode: allowing filesystem access",
             {{"path", std::string(path)}, {"operation", std::string(to_string(operation))}});
    // Only the operation seen is learned, so a rule learned from a write does not also permit a
    // delete.
    learn(PolicyOverride{Action::Allow, RuleLifetime::Permanent,
                         FilesystemOverride{std::string(path), bit}, std::string("observed")},
          "filesystem", path);
  }
  // The record holds the decision after the mode step: an Unknown let through by an observe mode
  // is logged as Allow.
  audit_file_access(path, operation, result.decision, context);
  return result;
}

EvalResult SessionPolicy::evaluate_exec(std::string_view path, std::span<const std::string> argv,
                                        const AuditContext& context, Evaluation evaluation) {
  TARN_LOG(Trace, "evaluate_exec",
           {{"path", std::string(path)}, {"args", join_args(argv)}, {"session_id", session_id_}});
  if (auto action = check_exec_overrides(path, argv, evaluation)) {
    Decision d = decision_of(*action);
    TARN_LOG(Debug, "override matched",
             {{"path", std::string(path)}, {"decision", std::string(to_string(d))}});
    audit_exec_access(path, d, context);
    return {d, false};
  }
  Decision base = engine_.evaluate_exec(path, argv);
  TARN_LOG(Debug, "base policy result",
           {{"path", std::string(path)}, {"decision", std::string(to_string(base))}});
  EvalResult result = mode_step(base);
  if (result.observed && evaluation == Evaluation::Enforce) {
    TARN_LOG(Info, "observe mode: allowing exec access", {{"path", std::string(path)}});
    // If a subcommand is learned, check_exec_overrides will demand it of later calls. Without one,
    // the path alone is enough.
    learn(PolicyOverride{Action::Allow, RuleLifetime::Permanent,
                         ExecOverride{std::string(path), learned_subcommand(argv)},
                         std::string("observed")},
          "exec", path);
  }
  audit_exec_access(path, result.decision, context);
  return result;
}

EvalResult SessionPolicy::evaluate_io_device(std::string_view class_name,
                                             const AuditContext& context, Evaluation evaluation) {
  TARN_LOG(Trace, "evaluate_io_device",
           {{"class", std::string(class_name)}, {"session_id", session_id_}});
  if (auto action = match_override(evaluation, [&](const CompiledRule& rule) {
        const auto* c = std::get_if<CompiledIoDevice>(&rule);
        // The rule's class name is the pattern and the requested class the text, so one override
        // can cover several classes.
        return c != nullptr && matches_pattern(class_name, c->class_name);
      })) {
    Decision d = decision_of(*action);
    TARN_LOG(Debug, "io_device override matched",
             {{"class", std::string(class_name)}, {"decision", std::string(to_string(d))}});
    audit_io_device_access(class_name, d, context);
    return {d, false};
  }
  Decision base = engine_.evaluate_io_device(class_name);
  TARN_LOG(Debug, "base policy result",
           {{"class", std::string(class_name)}, {"decision", std::string(to_string(base))}});
  EvalResult result = mode_step(base);
  if (result.observed && evaluation == Evaluation::Enforce) {
    TARN_LOG(Info, "observe mode: allowing IO device access", {{"class", std::string(class_name)}});
    learn(PolicyOverride{Action::Allow, RuleLifetime::Permanent,
                         IoDeviceOverride{std::string(class_name)}, std::string("observed")},
          "IO device", class_name);
  }
  audit_io_device_access(class_name, result.decision, context);
  return result;
}

EvalResult SessionPolicy::evaluate_network(std::string_view host, std::uint16_t port,
                                           Direction direction, const AuditContext& context,
                                           Evaluation evaluation) {
  TARN_LOG(Trace, "evaluate_network",
           {{"host", std::string(host)},
            {"port", std::to_string(port)},
            {"direction", std::string(direction_text(direction))},
            {"session_id", session_id_}});
  if (auto action = match_override(evaluation, [&](const CompiledRule& rule) {
        const auto* n = std::get_if<CompiledNetwork>(&rule);
        if (n == nullptr) return false;
        // Relies on the sorted list made by compile. With {80, 443}, port 8080 rules the entry
        // out, while an entry without ports goes on to the direction test.
        if (n->ports && !std::binary_search(n->ports->begin(), n->ports->end(), port)) return false;
        if (n->direction && *n->direction != direction) return false;
        // A zoned address meets a rule for the address, as the policy's own rules do.
        return n->host == host || n->host == host_without_zone(host) ||
               (n->host_pattern && n->host_pattern->matches(host));
      })) {
    Decision d = decision_of(*action);
    TARN_LOG(Debug, "override matched",
             {{"host", std::string(host)},
              {"port", std::to_string(port)},
              {"direction", std::string(direction_text(direction))},
              {"decision", std::string(to_string(d))}});
    audit_network_access(host, port, d, context);
    return {d, false};
  }
  Decision base = engine_.evaluate_network(host, port, direction);
  TARN_LOG(Debug, "base policy result",
           {{"host", std::string(host)},
            {"port", std::to_string(port)},
            {"direction", std::string(direction_text(direction))},
            {"decision", std::string(to_string(base))}});
  // The caller still sees observed set, and since no rule is added, a repeated connection is
  // observed anew each time.
  EvalResult result = mode_step(base);  // network operations are never learned here
  audit_network_access(host, port, result.decision, context);
  return result;
}

// Judges a signal as if the target's program were to be run, using the exec rules with no
// arguments. The evaluation is always an enforced one, so a signal can use up a once-only exec
// override.
EvalResult SessionPolicy::evaluate_signal(std::string_view target_path,
                                          const SignalAuditContext& context) {
  TARN_LOG(Trace, "evaluate_signal",
           {{"target_path", std::string(target_path)}, {"session_id", session_id_}});
  if (auto action = check_exec_overrides(target_path, {}, Evaluation::Enforce)) {
    Decision d = decision_of(*action);
    TARN_LOG(Debug, "signal override matched",
             {{"target_path", std::string(target_path)}, {"decision", std::string(to_string(d))}});
    audit_signal_access(target_path, d, context);
    return {d, false};
  }
  Decision base = engine_.evaluate_exec(target_path, std::span<const std::string>{});
  TARN_LOG(Debug, "signal base policy result",
           {{"target_path", std::string(target_path)}, {"decision", std::string(to_string(base))}});
  EvalResult result = mode_step(base);  // signals are never learned
  audit_signal_access(target_path, result.decision, context);
  return result;
}

// Consults neither overrides nor mode and writes no audit record, so an observe mode does not
// change its answer.
Decision SessionPolicy::evaluate_environment(std::string_view name) const {
  TARN_LOG(Trace, "evaluate_environment",
           {{"variable", std::string(name)}, {"session_id", session_id_}});
  // Without an allow entry the answer is Unknown, even if a deny list exists.
  if (!environment_ || !environment_->allow) return Decision::Unknown;
  auto any_matches = [&](const std::optional<std::vector<std::string>>& patterns) {
    if (!patterns) return false;
    return std::any_of(patterns->begin(), patterns->end(),
                       [&](const std::string& p) { return matches_pattern(name, p); });
  };
  // Which list wins depends on the form of allow. With PATH in the deny list, allow-all gives
  // Deny, but an allow list that names PATH gives Allow, because that list is asked first.
  if (std::holds_alternative<EnvironmentAllowAll>(*environment_->allow)) {
    return any_matches(environment_->deny) ? Decision::Deny : Decision::Allow;
  }
  const auto& allowed = std::get<std::vector<std::string>>(*environment_->allow);
  if (std::any_of(allowed.begin(), allowed.end(),
                  [&](const std::string& p) { return matches_pattern(name, p); })) {
    return Decision::Allow;
  }
  return any_matches(environment_->deny) ? Decision::Deny : Decision::Unknown;
}

// ---- audit ----------------------------------------------------------------------------------

namespace {

// The paths of one record shortened for the audit log, in buffers that each thread keeps, so
// that a record allocates nothing.
struct ShortPaths {
  // Each path has its own buffer because one record uses both views at once, and a shared buffer
  // would let the second overwrite the first. A view may be used only until the same method is
  // called again on this thread.
  std::string_view target(std::string_view path) { return audit::sanitize_path(path, target_); }
  std::string_view process(std::string_view path) { return audit::sanitize_path(path, process_); }

  // One instance per thread needs no lock. The reference should stay within the calling thread.
  static ShortPaths& of_this_thread() {
    thread_local ShortPaths paths;
    return paths;
  }

 private:
  std::string target_;
  std::string process_;
};

}  // namespace

void SessionPolicy::audit_file_access(std::string_view path, FileOperation operation,
                                      Decision decision, const AuditContext& context) const {
  // Tested first so that no path is shortened when there is no log to write to.
  if (!audit::is_initialized()) return;
  ShortPaths& paths = ShortPaths::of_this_thread();
  audit::write(audit::AuditEvent::make(audit::FileAccess{paths.target(path), operation, decision},
                                       session_id_, context.pid,
                                       paths.process(context.process_path)));
}

void SessionPolicy::audit_network_access(std::string_view host, std::uint16_t port,
                                         Decision decision, const AuditContext& context) const {
  if (!audit::is_initialized()) return;
  ShortPaths& paths = ShortPaths::of_this_thread();
  // The host goes in as given; only the process path is shortened.
  audit::write(audit::AuditEvent::make(audit::NetworkAccess{host, port, decision}, session_id_,
                                       context.pid, paths.process(context.process_path)));
}

void SessionPolicy::audit_exec_access(std::string_view path, Decision decision,
                                      const AuditContext& context) const {
  if (!audit::is_initialized()) return;
  ShortPaths& paths = ShortPaths::of_this_thread();
  audit::write(audit::AuditEvent::make(audit::ExecAccess{paths.target(path), decision}, session_id_,
                                       context.pid, paths.process(context.process_path)));
}

void SessionPolicy::audit_io_device_access(std::string_view class_name, Decision decision,
                                           const AuditContext& context) const {
  if (!audit::is_initialized()) return;
  ShortPaths& paths = ShortPaths::of_this_thread();
  audit::write(audit::AuditEvent::make(audit::IoDeviceAccess{class_name, decision}, session_id_,
                                       context.pid, paths.process(context.process_path)));
}

void SessionPolicy::audit_signal_access(std::string_view target_path, Decision decision,
                                        const SignalAuditContext& context) const {
  if (!audit::is_initialized()) return;
  ShortPaths& paths = ShortPaths::of_this_thread();
  // The record carries two process ids: target_pid belongs with the target path, pid with the
  // process path from the context.
  audit::write(audit::AuditEvent::make(
      audit::SignalAccess{context.target_pid, paths.target(target_path), context.signal, decision},
      session_id_, context.pid, paths.process(context.process_path)));
}

}  // namespace tarn::policy
