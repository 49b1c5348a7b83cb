// Process access (only within one session), system operations (never), Unix-domain sockets (as
// files) and devices (by the device rules).

#include <fmt/format.h>

#include "AuthorizationHandlers.h"
#include "ProtectedPaths.h"
#include "audit_functions.h"

namespace tarn::daemon {

namespace es = platform::es;

namespace {

constexpr std::string_view kAllowNoClient = "respondAllow: client is nil!";

// An event of another kind yields an empty string, so the refusal is still logged and audited,
// only without a mount point.
std::string mountPoint(const es::es_message_t& message) {
  const auto* mount = std::get_if<es::es_event_mount_t>(&message.event);
  return mount != nullptr ? nameText(mount->statfs.f_mntonname) : std::string();
}

}  // namespace

// ---- process access -------------------------------------------------------------------------

void AuthorizationHandlers::judgeProcessAccess(AuthMessage& auth, const ActingProcess& process,
                                               const es::es_process_t* target, bool absentAllowed,
                                               std::string_view event) {
  // Proc checks and suspend or resume requests pass true for absentAllowed, so without a target
  // they are allowed here, with no audit record. Task requests pass false and go on to the
  // membership test.
  if (target == nullptr && absentAllowed) {
    client_.respondAllow(auth, kAllowNoClient);
    return;
  }
  // Stands in for a missing target, so that a token and pid can still be taken and the request
  // runs through the same test and audit as others, with parent pid 0.
  static const es::es_process_t kNoProcess{};
  const AuditToken targetToken{(target != nullptr ? *target : kNoProcess).audit_token};
  const pid_t targetPid = targetToken.pid();
  const bool allowed =
      filteredMember(process.token, targetToken, targetPid, target != nullptr ? target->ppid : 0);
  if (allowed) {
    client_.respondAllow(auth, kAllowNoClient);
  } else {
    client_.respondDeny(auth);
  }
  // Both outcomes are audited, after the answer has gone out, so the record does not delay the
  // waiting process. Without a session for the acting token there is nothing to file the record
  // under.
  if (const auto session = tracker_.getSession(process.token)) {
    bridge::audit_log_process_access(
        *session, process.pid, "", targetPid, event,
        allowed ? bridge::FfiDecision::Allow : bridge::FfiDecision::Deny);
  }
}

// When begin gives no process, the handler returns without sending an answer of its own; the other
// handlers that start with begin do the same.
void AuthorizationHandlers::handleAuthProcCheck(AuthMessage& auth) {
  const auto process = begin(auth);
  if (!process) return;
  const auto* event = std::get_if<es::es_event_proc_target_t>(&auth.message().event);
  // The target pointer refers into the message, so it is good only as long as the message is. It
  // is null both for an event of another kind and for an event that names no target.
  const es::es_process_t* target = event != nullptr && event->target ? &*event->target : nullptr;
  judgeProcessAccess(auth, *process, target, true, "PROC_CHECK");
}

void AuthorizationHandlers::handleAuthGetTask(AuthMessage& auth, std::string_view label) {
  const auto process = begin(auth);
  if (!process) return;
  // The source always names the target of a task request; a message without one is judged as
  // a request for a process outside every session.
  const auto* event = std::get_if<es::es_event_proc_target_t>(&auth.message().event);
  const es::es_process_t* target = event != nullptr && event->target ? &*event->target : nullptr;
  judgeProcessAccess(auth, *process, target, false, label);
}

// The label tells the two operations apart only in the audit record; the judgement is the same for
// both.
void AuthorizationHandlers::handleAuthProcSuspendResume(AuthMessage& auth, std::string_view label) {
  const auto process = begin(auth);
  if (!process) return;
  const auto* event = std::get_if<es::es_event_proc_target_t>(&auth.message().event);
  const es::es_process_t* target = event != nullptr && event->target ? &*event->target : nullptr;
  judgeProcessAccess(auth, *process, target, true, label);
}

// ---- system operations ----------------------------------------------------------------------

void AuthorizationHandlers::denySystemOperation(AuthMessage& auth, std::string_view event,
                                                std::string_view logText, const std::string& target,
                                                const std::optional<std::string>& noticePath) {
  // Sends no answer: every caller in this file has already called respondDeny, and this only
  // reports the refusal. The error line is written in any case, the notice only when a notice path
  // is given, and the audit record only when the token belongs to a session.
  const es::es_process_t& acting = auth.message().process;
  const AuditToken token{acting.audit_token};
  const std::string path = processPath(acting);
  const std::string name(lastPathComponent(path));
  log_.error(logText);
  // Mounts, kernel extensions and refused socket connections pass a notice path. Remount, clock,
  // chroot and kernel interface refusals pass none, so they appear only in the log and the audit.
  if (noticePath) notifier_.notifyFileDenial(token, *noticePath, "write", name);
  if (const auto session = tracker_.getSession(token)) {
    bridge::audit_log_system_deny(*session, token.pid(), path, event, target);
  }
}

// Sets the order the other system operations follow: leave unless the process is monitored, deny,
// then gather the details. No policy is asked, so the answer can go out before any text is built,
// and a missing detail cannot change it.
void AuthorizationHandlers::handleAuthMount(AuthMessage& auth) {
  if (!client_.checkMonitored(auth)) return;
  client_.respondDeny(auth);
  const std::string mount = mountPoint(auth.message());
  const AuditToken token{auth.message().process.audit_token};
  denySystemOperation(auth, "MOUNT",
                      fmt::format("AUTH_MOUNT DENY pid={} ({}) mount={}", token.pid(),
                                  lastPathComponent(processPath(auth.message().process)), mount),
                      mount, mount);
}

// Reported under its own event name and, unlike a mount, without a notice.
void AuthorizationHandlers::handleAuthRemount(AuthMessage& auth) {
  if (!client_.checkMonitored(auth)) return;
  client_.respondDeny(auth);
  const std::string mount = mountPoint(auth.message());
  const AuditToken token{auth.message().process.audit_token};
  denySystemOperation(auth, "REMOUNT",
                      fmt::format("AUTH_REMOUNT DENY pid={} ({}) mount={}", token.pid(),
                                  lastPathComponent(processPath(auth.message().process)), mount),
                      mount, std::nullopt);
}

void AuthorizationHandlers::handleAuthKextLoad(AuthMessage& auth) {
  if (!client_.checkMonitored(auth)) return;
  client_.respondDeny(auth);
  const auto* kext = std::get_if<es::es_event_kextload_t>(&auth.message().event);
  // The identifier is audited bare but prefixed in the notice, where it takes the place of a path:
  // "foo" is audited as "foo" and notified as "kext:foo".
  const std::string identifier = kext != nullptr ? nameText(kext->identifier) : std::string();
  const AuditToken token{auth.message().process.audit_token};
  denySystemOperation(
      auth, "KEXTLOAD",
      fmt::format("AUTH_KEXTLOAD DENY pid={} ({}) kext={}", token.pid(),
                  lastPathComponent(processPath(auth.message().process)), identifier),
      identifier, "kext:" + identifier);
}

void AuthorizationHandlers::handleAuthSetTime(AuthMessage& auth) {
  if (!client_.checkMonitored(auth)) return;
  client_.respondDeny(auth);
  const AuditToken token{auth.message().process.audit_token};
  // No operand is read from this event, so a fixed word serves as the audit target.
  denySystemOperation(auth, "SETTIME",
                      fmt::format("AUTH_SETTIME DENY pid={} ({})", token.pid(),
                                  lastPathComponent(processPath(auth.message().process))),
                      "system_clock", std::nullopt);
}

void AuthorizationHandlers::handleAuthChroot(AuthMessage& auth) {
  if (!client_.checkMonitored(auth)) return;
  client_.respondDeny(auth);
  const auto* chroot = std::get_if<es::es_event_file_t>(&auth.message().event);
  // The placeholder stays when the event is of another kind or its path yields no text, so the log
  // and audit never carry an empty target for that reason.
  std::string directory(kUnknownPath);
  if (chroot != nullptr) {
    if (auto text = es::stringTokenText(chroot->target.path)) directory = std::move(*text);
  }
  const AuditToken token{auth.message().process.audit_token};
  denySystemOperation(
      auth, "CHROOT",
      fmt::format("AUTH_CHROOT DENY pid={} ({}) target={}", token.pid(),
                  lastPathComponent(processPath(auth.message().process)), directory),
      directory, std::nullopt);
}

void AuthorizationHandlers::handleAuthKernelInterface(AuthMessage& auth) {
  if (!client_.checkMonitored(auth)) return;
  client_.respondDeny(auth);
  const auto* event = std::get_if<es::es_event_kernel_interface_t>(&auth.message().event);
  const std::string call = event != nullptr ? event->call : std::string(kUnknownPath);
  // The upper-case copy becomes the audit event, while the log line and target keep the original
  // spelling: "bpf" is recorded as event "BPF" with target "bpf". Only a to z are shifted, which
  // keeps the result independent of the locale.
  std::string upper = call;
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  const AuditToken token{auth.message().process.audit_token};
  denySystemOperation(auth, upper,
                      fmt::format("AUTH_KERNEL_INTERFACE DENY pid={} ({}) call={}", token.pid(),
                                  lastPathComponent(processPath(auth.message().process)), call),
                      call, std::nullopt);
}

// Logs and audits the refusal but leaves answering the message to the caller. It sends no notice,
// and it returns deny rather than unknown, the value for which judgeSocket would send one.
Decision AuthorizationHandlers::refuseSystemSetting(const ActingProcess& process,
                                                    const std::string& path) {
  log_.error(
      fmt::format("AUTH_SYSTEM_SETTING DENY pid={} ({}) path={}", process.pid, process.name, path));
  if (const auto session = tracker_.getSession(process.token)) {
    bridge::audit_log_system_deny(*session, process.pid, process.path, "SYSTEM_SETTING", path);
  }
  return Decision::deny;
}

// ---- sockets --------------------------------------------------------------------------------

void AuthorizationHandlers::judgeSocket(AuthMessage& auth, const ActingProcess& process,
                                        const std::string& path, FileOperation operation,
                                        std::string_view label) {
  // Allow is the only decision that lets the operation through; deny and unknown both refuse it.
  const Decision decision = evaluateFilesystemAccess(process, path, operation, label);
  if (decision == Decision::allow) {
    client_.respondAllow(auth, kAllowNoClient);
    return;
  }
  client_.respondDeny(auth);
  // Only an undecided access is told to the user. An explicit deny stays without a notice here.
  // The refusal has already been sent, so the notice does not hold up the process.
  if (decision == Decision::unknown) {
    notifier_.notifyFileDenial(process.token, path, rawValue(operation), process.name);
  }
}

void AuthorizationHandlers::handleAuthUipcBind(AuthMessage& auth) {
  const auto process = begin(auth);
  if (!process) return;
  const auto* bind = std::get_if<es::es_event_uipc_bind_t>(&auth.message().event);
  // Binding creates the socket file, so there is no existing file to resolve: the directory is
  // resolved and the new name appended. Directory /tmp and name a.sock give /tmp/a.sock, judged as
  // a create.
  const std::string path =
      bind != nullptr ? appendPathComponent(resolvedPath(bind->dir).path, nameText(bind->filename))
                      : std::string(kUnknownPath);
  judgeSocket(auth, *process, path, FileOperation::create, "UIPC_BIND");
}

void AuthorizationHandlers::handleAuthUipcConnect(AuthMessage& auth) {
  const auto process = begin(auth);
  if (!process) return;
  const auto* connect = std::get_if<es::es_event_file_t>(&auth.message().event);
  const std::string path = resolvedPath(connect != nullptr ? &connect->target : nullptr).path;
  // Checked ahead of the file rules, so a rule that allows the path cannot open such a socket. The
  // test is given the target's stat and not its path, so the spelling of the path plays no part.
  if (connect != nullptr && isOtherServiceSocket(connect->target.stat)) {
    client_.respondDeny(auth);
    denySystemOperation(auth, "UIPC_CONNECT",
                        fmt::format("AUTH_UIPC_CONNECT DENY pid={} ({}) socket={}: a service of "
                                    "this installation",
                                    process->pid, process->name, path),
                        path, path);
    return;
  }
  // Connecting needs the socket to exist already, so it is judged as a read, where a bind is
  // judged as a create.
  judgeSocket(auth, *process, path, FileOperation::read, "UIPC_CONNECT");
}

// ---- devices --------------------------------------------------------------------------------

void AuthorizationHandlers::handleAuthIOKitOpen(AuthMessage& auth) {
  const auto process = begin(auth);
  if (!process) return;
  const auto* open = std::get_if<es::es_event_iokit_open_t>(&auth.message().event);
  // An event of another kind gives an empty class name, which is still put to the policy rather
  // than answered here.
  const std::string userClientClass =
      open != nullptr ? nameText(open->user_client_class) : std::string();
  // The shared reference keeps the policy alive through the evaluation, even if the session is
  // deregistered on another thread meanwhile.
  const SessionPolicyRef policy = tracker_.getSessionPolicy(process->token);
  // Without a policy there are no device rules to ask, so the request is refused, with no notice.
  if (!policy) {
    client_.respondDeny(auth);
    return;
  }
  const Decision decision = policy->evaluateIoDevice(userClientClass, process->pid, process->path);
  if (decision == Decision::allow) {
    client_.respondAllow(auth, kAllowNoClient);
    return;
  }
  client_.respondDeny(auth);
  if (decision == Decision::unknown) notifyIoDeviceDenial(*process, userClientClass);
}

// The prefixed key identifies the denial by device class and keeps it apart from file paths. The
// last two arguments are the log texts for a process without a session and for a repeated denial.
void AuthorizationHandlers::notifyIoDeviceDenial(const ActingProcess& process,
                                                 const std::string& userClientClass) {
  notifier_.notify(
      process.token, "iodevice:" + userClientClass,
      [&] {
        // Captures the parameters by reference, so it may run only while this call lasts.
        return Denial(IoDeviceDenial{userClientClass, process.name});
      },
      "No session ID for IOKit denial notification - skipping",
      fmt::format("Skipping duplicate IOKit denial notification for {}", userClientClass));
}

}  // namespace tarn::daemon
