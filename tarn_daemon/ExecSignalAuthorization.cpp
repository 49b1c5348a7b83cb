// Program starts and signals: an exec is judged with its arguments by the exec rules; a signal
// within the session passes, one to another session or to tarn's own programs never does, and
// any other is judged by the exec rules of the target's executable.

#include <fmt/format.h>

#include "AuthorizationHandlers.h"
#include "TarnShared/Identity.h"
#include "audit_functions.h"

namespace tarn::daemon {

namespace es = platform::es;

namespace {

constexpr std::string_view kAllowNoClient = "respondAllow: client is nil!";

std::string executablePath(const es::es_process_t& process) { return processPath(process); }

// The signals the launcher handles and passes on to the session (policy numbering): hang-up,
// interrupt, terminate and window size. Any other would stop or end it, and with it the session.
bool launcherPassesOn(std::int32_t sig) { return sig == 1 || sig == 2 || sig == 15 || sig == 28; }

// The argument vector of the exec event, read by the policy during the evaluation only.
ExecEventRef execEventRef(const es::es_event_exec_t& exec) {
  // The three callbacks hold the event by reference, so the returned object must not be used after
  // the message is gone. Bytes and length come from separate calls with the same index, so a
  // reader must bound the bytes by that length.
  return ExecEventRef(
      [&exec] { return es::es_exec_arg_count(&exec); },
      [&exec](std::uint32_t index) {
        return reinterpret_cast<const std::uint8_t*>(es::es_exec_arg(&exec, index).data);
      },
      [&exec](std::uint32_t index) { return es::es_exec_arg(&exec, index).length; });
}

}  // namespace

// Judges the program about to be started, not the one that is running. When `begin` gives nothing,
// the message has already been answered, so returning at once keeps it to a single answer.
void AuthorizationHandlers::handleAuthExec(AuthMessage& auth) {
  const auto process = begin(auth);
  if (!process) return;
  const auto* exec = std::get_if<es::es_event_exec_t>(&auth.message().event);
  // A message without an exec event is judged as an empty one, so it still runs through the policy
  // and gets its answer here.
  static const es::es_event_exec_t kNoExec{};
  const es::es_event_exec_t& event = exec != nullptr ? *exec : kNoExec;
  const std::string path = executablePath(event.target);
  const Decision decision = evaluateExecAccess(*process, path, event);
  if (decision == Decision::allow) {
    client_.respondAllow(auth, kAllowNoClient);
    return;
  }
  // The answer goes out before any notice is built, so the waiting process isn't held up by
  // copying arguments or notifying.
  client_.respondDeny(auth);
  if (decision == Decision::unknown) {
    notifyExecDenial(*process, path, event);
  } else if (decision == Decision::deny) {
    // A start refused by a rule is reported without its arguments, while an undecided one above
    // carries them. Both use the same key form, so "/bin/ls" gives "exec:/bin/ls" either way.
    notifier_.notifyRuleRefusal(process->token, "exec:" + path, [&] {
      return Denial(ExecDenial{path, {}, std::string(lastPathComponent(path))});
    });
  }
}

Decision AuthorizationHandlers::evaluateExecAccess(const ActingProcess& process,
                                                   const std::string& path,
                                                   const es::es_event_exec_t& exec) {
  log_.debug("evaluateExecAccess: pid={} path={} name={}", process.pid, path,
             lastPathComponent(path));
  // Without a policy nothing can judge the start, so it is denied. The caller then treats that
  // result like a refusal by rule and sends the same notice.
  const SessionPolicyRef policy = tracker_.getSessionPolicy(process.token);
  if (!policy) {
    log_.error("No session policy found for monitored process - denying exec");
    return Decision::deny;
  }
  return policy->evaluateExec(path, execEventRef(exec), process.pid);
}

void AuthorizationHandlers::notifyExecDenial(const ActingProcess& process, const std::string& path,
                                             const es::es_event_exec_t& exec) {
  // The arguments are copied only for a notice that is due; empty ones are left out.
  const auto makeDenial = [&] {
    std::vector<std::string> args;
    const std::uint32_t count = es::es_exec_arg_count(&exec);
    args.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      // Leaving an argument out moves the later ones up, so a position in `args` need not match
      // the index in the event.
      if (auto text = es::stringTokenText(es::es_exec_arg(&exec, i))) {
        args.push_back(std::move(*text));
      }
    }
    return Denial(ExecDenial{path, std::move(args), std::string(lastPathComponent(path))});
  };
  notifier_.notify(process.token, "exec:" + path, makeDenial,
                   "No session ID for exec denial notification - skipping",
                   fmt::format("Skipping duplicate exec denial notification for {}", path));
}

// Settles a signal in three stages: targets in the sender's own session, targets no rule may open
// up, then the policy. Each stage answers and returns, so exactly one answer is given.
void AuthorizationHandlers::handleAuthSignal(AuthMessage& auth) {
  const auto process = begin(auth);
  if (!process) return;
  const auto* signal = std::get_if<es::es_event_signal_t>(&auth.message().event);
  static const es::es_event_signal_t kNoSignal{};
  const es::es_event_signal_t& event = signal != nullptr ? *signal : kNoSignal;
  const AuditToken targetToken{event.target.audit_token};
  const pid_t targetPid = targetToken.pid();
  // This test must come before `outOfReach`, which refuses a target belonging to any session, the
  // sender's own included. In the other order, processes of one session could not signal each
  // other.
  if (sameSession(process->token, targetToken, targetPid, event.target.ppid)) {
    const auto session = tracker_.getSession(process->token);
    // Only the launcher is special inside a session. Signal 9 to an ordinary member passes, signal
    // 9 to the launcher is denied, and signal 15 to the launcher passes.
    if (!session || !isLauncher(*session, targetPid) || launcherPassesOn(event.sig)) {
      client_.respondAllow(auth, kAllowNoClient);
      return;
    }
    client_.respondDeny(auth);
    log_.error(fmt::format("AUTH_SIGNAL DENY pid={} ({}) sig={}: the session's launcher",
                           process->pid, process->name, event.sig));
    // `session` is set here, because the condition above has already allowed the case without one.
    bridge::audit_log_process_access(*session, process->pid, "", targetPid, "SIGNAL",
                                     bridge::FfiDecision::Deny);
    return;
  }
  if (const auto reason = outOfReach(event.target, targetPid)) {
    client_.respondDeny(auth);
    log_.error(fmt::format("AUTH_SIGNAL DENY pid={} ({}) sig={} target={}: {}", process->pid,
                           process->name, event.sig, targetPid, *reason));
    // The audit record needs the sender's session, so it is skipped when none is found; the denial
    // has been sent by then.
    if (const auto session = tracker_.getSession(process->token)) {
      bridge::audit_log_process_access(*session, process->pid, "", targetPid, "SIGNAL",
                                       bridge::FfiDecision::Deny);
    }
    return;
  }
  const std::string targetPath = executablePath(event.target);
  const SessionPolicyRef policy = tracker_.getSessionPolicy(process->token);
  if (!policy) {
    client_.respondDeny(auth);
    return;
  }
  // The rules are asked about the target's executable, with the sender's pid and path and the
  // signal number as context.
  const Decision decision =
      policy->evaluateSignal(targetPath, process->pid, process->path, targetPid, event.sig);
  if (decision == Decision::allow) {
    client_.respondAllow(auth, kAllowNoClient);
    return;
  }
  client_.respondDeny(auth);
  // Only an undecided signal leads to a notice. One refused by rule is denied without it, unlike
  // an exec.
  if (decision == Decision::unknown) notifySignalDenial(*process, event.sig, targetPid);
}

void AuthorizationHandlers::notifySignalDenial(const ActingProcess& process, std::int32_t sig,
                                               pid_t targetPid) {
  // The key holds both target and signal: signal 15 to pid 500 gives "signal:500:15", so signal 9
  // to the same process counts as a different denial.
  notifier_.notify(
      process.token, fmt::format("signal:{}:{}", targetPid, sig),
      [&] {
        return Denial(SignalDenial{sig, targetPid, process.name});
      },
      "No session ID for signal denial notification - skipping",
      fmt::format("Skipping duplicate signal denial notification for sig={} target={}", sig,
                  targetPid));
}

// Gives the reason a target may not be signalled whatever the rules say, or nothing when the
// policy may decide. It doesn't compare sessions, so the caller must have dealt with its own
// session first.
std::optional<std::string_view> AuthorizationHandlers::outOfReach(const es::es_process_t& target,
                                                                  pid_t targetPid) const {
  // A child of another session's process whose fork is not seen yet is that session's too.
  if (tracker_.getSessionByPid(targetPid) ||
      (target.ppid > 1 && tracker_.getSessionByPid(target.ppid))) {
    return "a process of another session";
  }
  // Looked up once, on the first call that gets here, and kept for the daemon's life. If that
  // lookup failed, every target reaching this point is refused, because tarn's own programs
  // couldn't be told apart from others.
  static const tl::expected<Installation, int> installation = Installation::ofThisLibrary();
  if (!installation || installation->holdsExecutable(executablePath(target))) {
    return "a program of this installation";
  }
  return std::nullopt;
}

// A session whose owner is not known has no launcher, so the answer is false for every pid.
bool AuthorizationHandlers::isLauncher(const std::string& session, pid_t pid) const {
  const auto owner = tracker_.ownerPid(session);
  return owner && *owner == pid;
}

// For callers that know only a pid, such as the check of a process's files under /proc. With no
// parent to fall back on, a child the tracker doesn't know yet is not a member here.
bool AuthorizationHandlers::filteredMember(const std::string& callerSession,
                                           pid_t targetPid) const {
  const auto targetSession = tracker_.getSessionByPid(targetPid);
  return targetSession && *targetSession == callerSession && !isLauncher(callerSession, targetPid);
}

// With the target's token and parent at hand, this form also accepts a child that is known only
// through its parent.
bool AuthorizationHandlers::filteredMember(const AuditToken& caller, const AuditToken& targetToken,
                                           pid_t targetPid, pid_t targetPpid) const {
  const auto callerSession = tracker_.getSession(caller);
  return callerSession && sameSession(caller, targetToken, targetPid, targetPpid) &&
         !isLauncher(*callerSession, targetPid);
}

// A caller without a session matches nothing, so two processes outside every session are not taken
// to share one.
bool AuthorizationHandlers::sameSession(const AuditToken& caller, const AuditToken& targetToken,
                                        pid_t targetPid, pid_t targetPpid) const {
  const auto callerSession = tracker_.getSession(caller);
  if (!callerSession) return false;
  // A child whose fork has not been seen yet, or that has exited and waits to be reaped, is
  // its parent's session's.
  auto targetSession = tracker_.sessionOfTarget(targetToken, targetPpid);
  // The pid alone is tried only when neither token nor parent led to a session.
  if (!targetSession) targetSession = tracker_.getSessionByPid(targetPid);
  return targetSession && *targetSession == *callerSession;
}

}  // namespace tarn::daemon
