/*
 * Builds sandbox sessions from policies and answers, across the interface, what a session allows.
 * Creation loads and expands a policy, makes a core session and returns a result with either a
 * handle or an error text; the evaluation, override and query calls then work through that handle.
 * Enumerations are checked with to_core before the core sees them. The core calls run inside
 * guarded, whose fallback picks the value for a failure, for example a denial for an evaluation or
 * an error text for an override. The eval and test calls differ in the core::Evaluation they ask
 * for.
 */
#include "session_functions.h"

#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/run.h"
#include "exec_event.h"
#include "ffi_enums.h"
#include "loader/load_cost.h"
#include "loader/loader.h"
#include "logging/logging.h"
#include "network_policy/network_policy_json.h"
#include "session/session_policy.h"
#include "text/utf8_lossy.h"
#include "tracing.h"
#include "validation/validation.h"
#include "variables/expand.h"

namespace tarn::bridge {

namespace core = tarn::policy;

// Fills a SessionPolicyResult so that it holds either an error text or a handle, never both: error
// and handle each start from a fresh result and set one of the two.
struct SessionResultBuilder {
  static std::unique_ptr<SessionPolicyResult> error(std::string text) {
    auto r = std::make_unique<SessionPolicyResult>();
    r->error_ = std::move(text);
    return r;
  }
  static std::unique_ptr<SessionPolicyResult> handle(std::unique_ptr<core::SessionPolicy> s) {
    auto r = std::make_unique<SessionPolicyResult>();
    r->handle_ = std::make_unique<SessionPolicyHandle>(std::move(s));
    return r;
  }
  // Adds what create_session learned from the policy to a result made by handle. Results of the
  // other creators keep the default values of these fields.
  static void set(SessionPolicyResult& r, std::vector<std::string> warnings,
                  std::optional<std::string> name, std::optional<std::string> json,
                  std::uint32_t exec_rules) {
    r.warnings_ = std::move(warnings);
    r.policy_name_ = std::move(name);
    r.network_policy_json_ = std::move(json);
    r.exec_rule_count_ = exec_rules;
  }
};

SessionPolicyHandle::SessionPolicyHandle(std::unique_ptr<core::SessionPolicy> session)
    : session_(std::move(session)) {}
// Deleting through the unique_ptr needs the complete core::SessionPolicy, which is known here, so
// the destructor is defined in this file.
SessionPolicyHandle::~SessionPolicyHandle() = default;

namespace {

// Unlike the enumeration overloads this one cannot refuse: any number is a possible id. The groups
// keep their order and are only converted to gid_t.
core::FsIdentity to_core(FfiIdentity i) {
  return core::FsIdentity{i.uid, i.gid, std::vector<gid_t>(i.groups.begin(), i.groups.end())};
}

// The cast has no check, so it relies on the core's decisions keeping the numbers of FfiDecision:
// allow 0, deny 1, unknown 2.
EvalResult to_ffi(core::EvalResult r) {
  return EvalResult{static_cast<FfiDecision>(r.decision), r.observed};
}

// For Sandbox nothing is called and the session keeps the mode it was created with.
void apply_mode(core::SessionPolicy& s, core::SandboxMode mode) {
  if (mode != core::SandboxMode::Sandbox) s.set_mode(mode);
}

// True only when nothing is at `p`: a path the owner may not search is not a missing file.
bool missing(const std::filesystem::path& p) {
  struct stat st {};
  // ENOTDIR means that a part of the path before the last is a file, so nothing can be there
  // either. stat follows links, so a link whose target is gone counts as missing too. With EACCES
  // the answer is false, and the caller then shows the loader's own error.
  return ::stat(p.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Every entry point turns a stray exception into a failure value: none may cross.
template <typename F, typename Fallback>
auto guarded(F&& f, Fallback&& fallback) noexcept -> decltype(f()) {
  // The return type is that of `f`, so the value a fallback returns must convert to it. An
  // exception's text reaches the fallback, which may pass it on or drop it.
  try {
    return f();
  } catch (const std::exception& e) {
    return fallback(std::string(e.what()));
  } catch (...) {
    return fallback(std::string("unexpected failure"));
  }
}

// The fallback of add_override: the text of an exception becomes the returned error, because an
// empty optional would mean that the override was added.
std::optional<std::string> error_text(std::string e) { return e; }

// Adds the override whose rule `make_rule` builds (or refuses to); the error text, or nothing
// on success.
template <typename MakeRule>
std::optional<std::string> add_override(const SessionPolicyHandle& handle, FfiAction action,
                                        FfiRuleLifetime lifetime,
                                        std::optional<std::string>& reason,
                                        MakeRule&& make_rule) noexcept {
  return guarded(
      [&]() -> std::optional<std::string> {
        // The action, the lifetime and the rule are checked in this order before the session is
        // touched, so a refused argument leaves the overrides as they were.
        auto core_action = to_core(action);
        if (!core_action) return std::move(core_action.error());
        auto core_lifetime = to_core(lifetime);
        if (!core_lifetime) return std::move(core_lifetime.error());
        // Called once at most, which the callers rely on: some of their lambdas move their
        // arguments into the rule.
        tl::expected<core::OverrideRule, std::string> rule = make_rule();
        if (!rule) return std::move(rule.error());
        auto result = handle.session().add_override(core::PolicyOverride{
            *core_action, *core_lifetime, std::move(*rule), std::move(reason)});
        // The sense turns round here: success of the core call becomes an empty optional, and a
        // failure becomes its text.
        if (result) return std::nullopt;
        return std::move(result.error());
      },
      error_text);
}

// The fallback of the evaluations: whatever was thrown, the answer is deny. `observed` stays
// false, as it marks only what an observe mode allowed.
EvalResult failed_eval(const std::string&) { return EvalResult{FfiDecision::Deny, false}; }

// An evaluation whose arguments are refused is denied: never fail open.
EvalResult refused_eval(std::string_view function, const std::string& error) {
  // The log line names the entry point, such as "session_eval_network refused: invalid direction:
  // 2". The session is not asked, so the denial holds in the observe modes as well.
  TARN_LOG(Error, fmt::format("{} refused: {}", function, error));
  return EvalResult{FfiDecision::Deny, false};
}

}  // namespace

// Goes through mode, working directory, owner's rights, loading and expansion in that order; the
// first that fails ends the call with an error result and no session. The facts about the policy
// are collected on the way and attached once the session exists.
std::unique_ptr<SessionPolicyResult> create_session(
    std::string_view session_id, const std::optional<std::string>& policy_path,
    std::string_view cwd, std::string_view home, std::string_view user,
    std::string_view registry_url, FfiSandboxMode mode, std::optional<FfiIdentity> owner) noexcept {
  init_tracing();
  return guarded(
      [&]() -> std::unique_ptr<SessionPolicyResult> {
        auto core_mode = to_core(mode);
        if (!core_mode) return SessionResultBuilder::error(std::move(core_mode.error()));
        // The caller's text: no path the kernel would take is longer.
        if (cwd.size() >= PATH_MAX) {
          // PATH_MAX counts the closing NUL. Where it is 4096, a directory of 4095 bytes passes
          // and one of 4096 is refused.
          return SessionResultBuilder::error(fmt::format(
              "The working directory is longer than the {} bytes a path may have", PATH_MAX - 1));
        }
        // A string_view may hold a NUL, but a C path ends there, so the rules and the kernel would
        // otherwise mean different directories.
        if (cwd.find('\0') != std::string_view::npos) {
          return SessionResultBuilder::error("The working directory holds a NUL byte");
        }
        // Written before the policy is loaded, so an attempt that fails later is in the log too.
        // "None" means that the default path below is used.
        TARN_LOG(Info, "Creating session policy",
                 {{"session_id", std::string(session_id)},
                  {"path", policy_path ? *policy_path : std::string("None")},
                  {"cwd", std::string(cwd)},
                  {"home", std::string(home)},
                  {"user", std::string(user)},
                  {"mode", std::string(to_string(*core_mode))}});
        // With no path given and the working directory /work/app this becomes
        // /work/app/.tarn/policy.yml. A given path is used as it stands.
        std::string path = policy_path ? *policy_path : fmt::format("{}/.tarn/policy.yml", cwd);
        // The policy, its dependencies and the store are read with the owner's rights.
        std::optional<core::FsIdentity> identity;
        if (owner) identity = to_core(std::move(*owner));
        // Kept in a local until the lambda returns, so the loading, the check for a missing file
        // and the creation of the session all fall within it. Entering it later would read the
        // policy with the daemon's own rights.
        auto scope = core::ScopedFsIdentity::enter(identity);
        if (!scope) return SessionResultBuilder::error(std::move(scope.error()));
        std::vector<std::filesystem::path> files;
        // Besides the merged policy the loader fills `files` with what it read; the session needs
        // that list further down.
        auto loaded = core::load_policy_with_all_deps_in_home(
            path, std::filesystem::path(home), std::optional<std::string_view>(registry_url),
            &files);
        if (!loaded) {
          // Looked at only after the load failed, and only for the policy itself. If the policy
          // exists but a dependency is missing or the text does not parse, the loader's error is
          // returned instead of the hint to run init.
          if (missing(path)) {
            return SessionResultBuilder::error(
                fmt::format("No policy file found at {}. Run `tarn init` to create one.", path));
          }
          return SessionResultBuilder::error(loaded.error().to_string());
        }
        // Refers into `loaded`, which therefore has to stay in place while the warnings, the
        // counts and the expansion use it.
        const core::Policy& merged = *loaded;

        std::vector<std::string> warnings;
        for (const auto& w : core::get_warnings(merged)) warnings.push_back(w.to_string());
        // Counts the rules of the merged policy, so those from dependencies are included; a policy
        // without an exec section gives 0.
        std::uint32_t exec_rules =
            merged.exec ? static_cast<std::uint32_t>(merged.exec->rules.size()) : 0;
        std::optional<std::string> name;
        if (merged.publish) name = merged.publish->name;
        std::optional<std::string> network_json;
        // A policy without a network section is written as a default NetworkPolicy, so the caller
        // still gets JSON for it. If the conversion fails, the field stays empty and the session
        // is created all the same.
        if (auto json = core::network_policy_to_json(merged.network ? *merged.network
                                                                    : core::NetworkPolicy{})) {
          network_json = std::move(*json);
        }

        core::VariableContext context{std::filesystem::path(cwd), std::filesystem::path(home),
                                      std::string(user), std::string(session_id)};
        // Bounded because a short pattern can grow to the length of a path: with a working
        // directory of 4000 bytes, the four bytes of $CWD become 4000, and a thousand such
        // patterns come to 4,000,000 bytes.
        auto expanded = core::expand_variables_within(merged, context,
                                                      core::LoadCost::kMaxExpandedPatternBytes);
        if (!expanded) {
          return SessionResultBuilder::error(fmt::format(
              "{}: the rules of the policy and its dependencies hold more than {} bytes of "
              "patterns once $CWD and $HOME are expanded (the working directory is {} bytes long)",
              path, expanded.error(), cwd.size()));
        }
        // The files the policy was read from stay as they are for the session's whole life: a
        // session that rewrote one would give the next session a wider policy.
        std::vector<std::string> protected_files;
        for (const auto& file : files) protected_files.push_back(file.string());
        // The session gets the owner's identity for itself, because rules can be written back long
        // after the scope above has ended. `identity` is moved from here and must not be used
        // below.
        auto session = core::SessionPolicy::create_expanded_with_path(
            std::string(session_id), *expanded, context.home_text(), path, std::move(identity),
            std::move(protected_files));
        apply_mode(*session, *core_mode);
        auto result = SessionResultBuilder::handle(std::move(session));
        // The warnings, name, JSON and count describe the policy before expansion, so texts with
        // $CWD or $HOME appear in them as written.
        SessionResultBuilder::set(*result, std::move(warnings), std::move(name),
                                  std::move(network_json), exec_rules);
        return result;
      },
      [](std::string e) { return SessionResultBuilder::error(std::move(e)); });
}

// Makes a session whose policy has a network section and nothing else. It has an empty id, no
// policy path and no owner, and the result carries no warnings, name or rule count.
std::unique_ptr<SessionPolicyResult> create_session_from_network_json(
    std::string_view json, FfiSandboxMode mode) noexcept {
  init_tracing();
  return guarded(
      [&]() -> std::unique_ptr<SessionPolicyResult> {
        auto core_mode = to_core(mode);
        if (!core_mode) return SessionResultBuilder::error(std::move(core_mode.error()));
        // The mode is checked before the JSON is parsed, so with both wrong the caller reads the
        // error about the mode.
        auto section = core::network_policy_from_json(json);
        if (!section) return SessionResultBuilder::error(section.error().to_string());
        core::Policy policy;
        policy.network = std::move(*section);
        auto session = core::SessionPolicy::create("", policy);
        apply_mode(*session, *core_mode);
        // Logs the size of the JSON and not its text.
        TARN_LOG(Info, "created session from JSON",
                 {{"id", ""},
                  {"mode", std::string(to_string(*core_mode))},
                  {"json_bytes", std::to_string(json.size())}});
        return SessionResultBuilder::handle(std::move(session));
      },
      [](std::string e) { return SessionResultBuilder::error(std::move(e)); });
}

std::unique_ptr<SessionPolicyResult> create_session_empty(std::string_view session_id) noexcept {
  return guarded(
      [&] {
        // The policy is a default one with no rules of its own, and the session keeps the mode
        // that creation gives it, since no mode is passed in.
        return SessionResultBuilder::handle(
            core::SessionPolicy::create(std::string(session_id), core::Policy{}));
      },
      [](std::string e) { return SessionResultBuilder::error(std::move(e)); });
}

namespace {

// Shared by session_eval_filesystem and session_test_filesystem, so both check the operation
// alike. `function` is the name of the entry point and serves only the log line of a refusal.
EvalResult eval_filesystem(const char* function, const SessionPolicyHandle& handle,
                           std::string_view path, FfiFileOperation operation, std::int32_t pid,
                           std::string_view process_path, core::Evaluation evaluation) noexcept {
  return guarded(
      [&] {
        auto op = to_core(operation);
        // An operation of 5 or more is logged and denied before the path is looked at.
        if (!op) return refused_eval(function, op.error());
        return to_ffi(
            handle.session().evaluate_filesystem(path, *op, {pid, process_path}, evaluation));
      },
      failed_eval);
}

// The network counterpart of eval_filesystem, shared in the same way by the eval and the test
// call; here the direction is the argument that can be refused.
EvalResult eval_network(const char* function, const SessionPolicyHandle& handle,
                        std::string_view host, std::uint16_t port, FfiDirection direction,
                        std::int32_t pid, std::string_view process_path,
                        core::Evaluation evaluation) noexcept {
  return guarded(
      [&] {
        auto dir = to_core(direction);
        if (!dir) return refused_eval(function, dir.error());
        return to_ffi(
            handle.session().evaluate_network(host, port, *dir, {pid, process_path}, evaluation));
      },
      failed_eval);
}

}  // namespace

EvalResult session_eval_filesystem(const SessionPolicyHandle& handle, std::string_view path,
                                   FfiFileOperation operation, std::int32_t pid,
                                   std::string_view process_path) noexcept {
  return eval_filesystem("session_eval_filesystem", handle, path, operation, pid, process_path,
                         core::Evaluation::Enforce);
}

EvalResult session_eval_network(const SessionPolicyHandle& handle, std::string_view host,
                                std::uint16_t port, FfiDirection direction, std::int32_t pid,
                                std::string_view process_path) noexcept {
  return eval_network("session_eval_network", handle, host, port, direction, pid, process_path,
                      core::Evaluation::Enforce);
}

EvalResult session_eval_exec(const SessionPolicyHandle& handle, std::string_view path,
                             const ExecEventRef& event, std::int32_t pid) noexcept {
  return guarded(
      [&] {
        // The arguments are copied out of the event first, so the evaluation works on owned
        // strings and calls no callback. An event that read_exec_args refuses, such as one with a
        // missing callback, is denied.
        auto argv = read_exec_args(event);
        if (!argv) return refused_eval("session_eval_exec", argv.error());
        // The path is passed twice: as the program to be judged and as the process path that goes
        // with the pid.
        return to_ffi(handle.session().evaluate_exec(path, *argv, {pid, path}));
      },
      failed_eval);
}

EvalResult session_eval_signal(const SessionPolicyHandle& handle, std::string_view target_path,
                               std::int32_t pid, std::string_view process_path,
                               std::int32_t target_pid, std::int32_t signal) noexcept {
  return guarded(
      [&] {
        // Has no enumeration to check: the target pid and the signal number go to the core
        // unchanged, next to the sender's pid and path.
        return to_ffi(
            handle.session().evaluate_signal(target_path, {pid, process_path, target_pid, signal}));
      },
      failed_eval);
}

EvalResult session_eval_io_device(const SessionPolicyHandle& handle, std::string_view class_name,
                                  std::int32_t pid, std::string_view process_path) noexcept {
  return guarded(
      [&] {
        // Names no core::Evaluation and so takes the core's default; session_test_io_device asks
        // for Test by name.
        return to_ffi(handle.session().evaluate_io_device(class_name, {pid, process_path}));
      },
      failed_eval);
}

EvalResult session_eval_environment(const SessionPolicyHandle& handle,
                                    std::string_view name) noexcept {
  return guarded(
      [&] {
        // The core returns a bare decision here, so `observed` is always false, whatever the
        // session's mode.
        return EvalResult{static_cast<FfiDecision>(handle.session().evaluate_environment(name)),
                          false};
      },
      failed_eval);
}

std::optional<std::string> session_move_escapes_deny(const SessionPolicyHandle& handle,
                                                     std::string_view from,
                                                     std::string_view to) noexcept {
  // A failure answers with `from` and not with an empty optional, so it cannot be taken for a move
  // that has nothing to report.
  return guarded([&] { return handle.session().move_escapes_deny(from, to); },
                 [&](const std::string&) { return std::optional<std::string>(std::string(from)); });
}

EvalResult session_test_filesystem(const SessionPolicyHandle& handle, std::string_view path,
                                   FfiFileOperation operation, std::int32_t pid,
                                   std::string_view process_path) noexcept {
  return eval_filesystem("session_test_filesystem", handle, path, operation, pid, process_path,
                         core::Evaluation::Test);
}

EvalResult session_test_network(const SessionPolicyHandle& handle, std::string_view host,
                                std::uint16_t port, FfiDirection direction, std::int32_t pid,
                                std::string_view process_path) noexcept {
  return eval_network("session_test_network", handle, host, port, direction, pid, process_path,
                      core::Evaluation::Test);
}

// Takes the arguments as strings and not through event callbacks, so there is no reading step that
// could refuse them; otherwise it follows session_eval_exec.
EvalResult session_test_exec(const SessionPolicyHandle& handle, std::string_view path,
                             const std::vector<std::string>& argv, std::int32_t pid) noexcept {
  return guarded(
      [&] {
        return to_ffi(
            handle.session().evaluate_exec(path, argv, {pid, path}, core::Evaluation::Test));
      },
      failed_eval);
}

EvalResult session_test_io_device(const SessionPolicyHandle& handle, std::string_view class_name,
                                  std::int32_t pid, std::string_view process_path) noexcept {
  return guarded(
      [&] {
        return to_ffi(handle.session().evaluate_io_device(class_name, {pid, process_path},
                                                          core::Evaluation::Test));
      },
      failed_eval);
}

std::optional<std::string> session_add_file_override(const SessionPolicyHandle& handle,
                                                     FfiAction action, FfiRuleLifetime lifetime,
                                                     std::string_view path,
                                                     std::optional<FfiFileOperation> operation,
                                                     std::optional<std::string> reason) noexcept {
  return add_override(
      handle, action, lifetime, reason, [&]() -> tl::expected<core::OverrideRule, std::string> {
        // No operation means an override for all of them, while a given one covers just that one.
        // An invalid number is an error and never widens to all.
        if (!operation)
          return core::FilesystemOverride{std::string(path), core::FileOperations::all()};
        auto op = to_core(*operation);
        if (!op) return tl::unexpected(std::move(op.error()));
        return core::FilesystemOverride{std::string(path), core::FileOperations::of(*op)};
      });
}

std::optional<std::string> session_add_network_override(
    const SessionPolicyHandle& handle, FfiAction action, FfiRuleLifetime lifetime,
    std::string_view host, std::vector<std::uint16_t> ports, std::optional<FfiDirection> direction,
    std::optional<std::string> reason) noexcept {
  return add_override(handle, action, lifetime, reason,
                      [&]() -> tl::expected<core::OverrideRule, std::string> {
                        // Stays empty when the caller names no direction. That differs from a
                        // direction outside the list, which refuses the whole override.
                        std::optional<core::Direction> dir;
                        if (direction) {
                          auto checked = to_core(*direction);
                          if (!checked) return tl::unexpected(std::move(checked.error()));
                          dir = *checked;
                        }
                        // Moving the ports is possible because add_override calls this lambda only
                        // once. An empty list is passed on as it is.
                        return core::NetworkOverride{std::string(host), std::move(ports), dir};
                      });
}

std::optional<std::string> session_add_exec_override(const SessionPolicyHandle& handle,
                                                     FfiAction action, FfiRuleLifetime lifetime,
                                                     std::string_view path,
                                                     std::optional<std::string> subcommand,
                                                     std::optional<std::string> reason) noexcept {
  return add_override(handle, action, lifetime, reason,
                      [&]() -> tl::expected<core::OverrideRule, std::string> {
                        // Nothing can be refused at this step, so the lambda returns a rule in any
                        // case; the action and the lifetime were checked before it ran.
                        return core::ExecOverride{std::string(path), std::move(subcommand)};
                      });
}

std::optional<std::string> session_add_io_device_override(
    const SessionPolicyHandle& handle, FfiAction action, FfiRuleLifetime lifetime,
    std::string_view class_name, std::optional<std::string> reason) noexcept {
  return add_override(handle, action, lifetime, reason,
                      [&]() -> tl::expected<core::OverrideRule, std::string> {
                        // The class name is not checked here; an error about it could come only
                        // from the core's add_override.
                        return core::IoDeviceOverride{std::string(class_name)};
                      });
}

std::uint32_t session_remove_overrides(const SessionPolicyHandle& handle,
                                       FfiRuleLifetime lifetime) noexcept {
  return guarded(
      [&] {
        auto core_lifetime = to_core(lifetime);
        // A refused lifetime, such as 3, and an exception both give 0. The first leaves an error
        // line, so the log tells it from a call that found nothing to remove.
        if (!core_lifetime) {
          TARN_LOG(Error,
                   fmt::format("session_remove_overrides refused: {}", core_lifetime.error()));
          return std::uint32_t{0};
        }
        return handle.session().remove_overrides(*core_lifetime);
      },
      [](const std::string&) { return std::uint32_t{0}; });
}

std::uint32_t session_override_count(const SessionPolicyHandle& handle) noexcept {
  // A failure gives 0, the same answer as a session without overrides.
  return guarded([&] { return handle.session().override_count(); },
                 [](const std::string&) { return std::uint32_t{0}; });
}

FfiReadPlan session_read_plan(const SessionPolicyHandle& handle) noexcept {
  return guarded(
      [&] {
        const auto& plan = handle.session().read_plan();
        // A failure returns a default FfiReadPlan; session_reads_narrowed, which answers a related
        // question, reports true in that case.
        return FfiReadPlan{plan.allowed, plan.narrowed};
      },
      [](const std::string&) { return FfiReadPlan{}; });
}

bool session_reads_narrowed(const SessionPolicyHandle& handle) noexcept {
  // A failure counts as narrowed: the floor is then not relied on.
  return guarded([&] { return handle.session().reads_narrowed(); },
                 [](const std::string&) { return true; });
}

std::optional<std::string> session_write_back_failure(const SessionPolicyHandle& handle) noexcept {
  // Should asking fail, that is reported as a failure too: the rules may not have been kept.
  return guarded([&] { return handle.session().write_back_failure(); },
                 [](const std::string& error) { return std::optional<std::string>(error); });
}

std::vector<FfiOverride> session_current_overrides(const SessionPolicyHandle& handle) noexcept {
  return guarded(
      [&] {
        std::vector<FfiOverride> out;
        for (const auto& o : handle.session().current_overrides()) {
          FfiOverride f;
          // The casts rely on the core's enumerations having the same numbers as the interface's;
          // to_core checks the way in, while nothing checks the way out.
          f.action = static_cast<FfiAction>(o.action);
          f.lifetime = static_cast<FfiRuleLifetime>(o.lifetime);
          f.reason = o.reason;
          // An override holds exactly one kind of rule, so one branch fills the kind, the target
          // and the fields that go with it, and the other fields keep their defaults. A new kind
          // of rule needs a branch of its own, or it would leave with the default kind and no
          // target.
          if (const auto* r = std::get_if<core::FilesystemOverride>(&o.rule)) {
            f.kind = FfiOverride::Kind::File;
            f.target = r->path;
            // The whole set goes out as bits, because one override may cover a single operation or
            // all of them.
            f.file_operations = r->operations.bits();
          } else if (const auto* r = std::get_if<core::NetworkOverride>(&o.rule)) {
            f.kind = FfiOverride::Kind::Network;
            f.target = r->host;
            f.ports = r->ports;
            // Without a direction in the rule the field stays empty, which mirrors how
            // session_add_network_override takes it.
            if (r->direction) f.direction = static_cast<FfiDirection>(*r->direction);
          } else if (const auto* r = std::get_if<core::ExecOverride>(&o.rule)) {
            f.kind = FfiOverride::Kind::Exec;
            f.target = r->path;
            f.subcommand = r->subcommand;
          } else if (const auto* r = std::get_if<core::IoDeviceOverride>(&o.rule)) {
            f.kind = FfiOverride::Kind::IoDevice;
            f.target = r->class_name;
          }
          out.push_back(std::move(f));
        }
        // The list is a snapshot: overrides added or removed later do not show in it. After a
        // failure the caller gets an empty list.
        return out;
      },
      [](const std::string&) { return std::vector<FfiOverride>(); });
}

PrepareRunResult prepare_run_session(const std::optional<std::string>& policy_path,
                                     std::string_view session_id) noexcept {
  return guarded(
      [&] {
        PrepareRunResult out;
        std::optional<std::string_view> path;
        if (policy_path) path = *policy_path;
        auto prepared = core::prepare_run_session(path, session_id);
        if (!prepared) {
          out.error = std::move(prepared.error());
          // On failure the caller's own path is returned, absent if it was absent; on success it
          // is the path the core settled on.
          out.policy_path = policy_path;
          return out;
        }
        out.policy_path = prepared->policy_path;
        // Starts as an object because a default json value is null: an empty environment then
        // gives "{}" and not "null".
        nlohmann::json env = nlohmann::json::object();
        for (const auto& [name, value] : prepared->environment) env[name] = value;
        try {
          // Strict handling makes dump throw on a value that is not valid UTF-8, instead of
          // altering it without notice. The indent of -1 keeps the text on one line.
          out.environment_json = env.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        } catch (const std::exception& e) {
          // Only the environment is lost here: the policy path set above stays in the result, so a
          // caller has to look at `error` before using the rest.
          out.error = fmt::format("Failed to serialize environment: {}", e.what());
        }
        return out;
      },
      [&](std::string e) {
        PrepareRunResult out;
        out.error = std::move(e);
        out.policy_path = policy_path;
        return out;
      });
}

// Gives a path typed for a test the form that the rules are matched against: variables expanded,
// then links resolved. With the working directory /work, $CWD/a.txt becomes /work/a.txt, and if
// that is a link to /data/a.txt, the result is /data/a.txt.
std::string expand_test_path(std::string_view path, std::string_view cwd, std::string_view home,
                             std::string_view user) noexcept {
  return guarded(
      [&] {
        // No session exists for such a test, so the context gets an empty session id.
        core::VariableContext context{std::filesystem::path(cwd), std::filesystem::path(home),
                                      std::string(user), std::string()};
        std::string expanded = core::expand_variables(path, context);
        std::error_code ec;
        auto canonical = std::filesystem::canonical(expanded, ec);
        // canonical works only on a path that exists. For one that does not, the expanded text is
        // still a usable answer, so the error is not reported.
        if (ec) return expanded;
        // File names on disk are bytes and may not be valid UTF-8, while the returned text should
        // be, so invalid bytes are replaced.
        return tarn::policy::unicode::utf8_lossy(canonical.native());
      },
      [&](const std::string&) { return std::string(path); });
}

}  // namespace tarn::bridge
