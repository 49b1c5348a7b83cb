#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "AuditToken.h"
#include "AuthEventHandlers.h"
#include "DenialNotifier.h"
#include "ESClient.h"
#include "EventPaths.h"
#include "TarnShared/XPCEnumerations.h"
#include "log/Log.h"

namespace tarn::daemon {

using Decision = PolicyDecision;

// The acting process of an AUTH message, as the handlers know it after the prelude.
struct ActingProcess {
  AuditToken token;
  pid_t pid = 0;
  std::string path;  // the executable's path as delivered, or "<unknown>"
  std::string name;  // its last path component
};

// One (path, operation) question of a file event.
struct JudgedItem {
  std::string path;
  FileOperation operation = FileOperation::read;
};

// The daemon's answers to the AUTH events of session processes: file events by the session
// policy's file rules, exec and signals by its exec rules, process access only within one
// session, system operations never, sockets as files and devices by the device rules. Every
// handler answers first, then reports an operation the policy did not know and audits.
//
// Beyond the rules of the events themselves, no file operation changes what lies in a ".tarn"
// directory through a symbolic link, a hard link or a moved ancestor, and no file operation
// reaches another session's process through procfs.
class AuthorizationHandlers final : public AuthEventHandlers {
 public:
  AuthorizationHandlers(ESClient& client, DenialNotifier& notifier, platform::Logger log)
      : client_(client), tracker_(client.tracker()), notifier_(notifier), log_(std::move(log)) {}

  void handleAuthOpen(AuthMessage& auth) override;
  void handleAuthCreate(AuthMessage& auth) override;
  void handleAuthFileOperation(AuthMessage& auth, FileOperation operation,
                               std::string_view label) override;
  void handleAuthRename(AuthMessage& auth) override;
  void handleAuthAttributeOrMappingFile(AuthMessage& auth, FileOperation operation,
                                        std::string_view label) override;
  void handleAuthFileMetadataChange(AuthMessage& auth, std::string_view label) override;
  void handleAuthLink(AuthMessage& auth, std::string_view label) override;
  void handleAuthExchangeData(AuthMessage& auth) override;
  void handleAuthCopyFile(AuthMessage& auth) override;
  void handleAuthFileProviderMaterialize(AuthMessage& auth, std::string_view label) override;
  void handleAuthFileProviderUpdate(AuthMessage& auth, std::string_view label) override;

  void handleAuthExec(AuthMessage& auth) override;
  void handleAuthSignal(AuthMessage& auth) override;

  void handleAuthProcCheck(AuthMessage& auth) override;
  void handleAuthGetTask(AuthMessage& auth, std::string_view label) override;
  void handleAuthProcSuspendResume(AuthMessage& auth, std::string_view label) override;
  void handleAuthMount(AuthMessage& auth) override;
  void handleAuthRemount(AuthMessage& auth) override;
  void handleAuthKextLoad(AuthMessage& auth) override;
  void handleAuthSetTime(AuthMessage& auth) override;
  void handleAuthChroot(AuthMessage& auth) override;
  void handleAuthUipcBind(AuthMessage& auth) override;
  void handleAuthUipcConnect(AuthMessage& auth) override;
  void handleAuthIOKitOpen(AuthMessage& auth) override;
  void handleAuthKernelInterface(AuthMessage& auth) override;

  // The decision for one path; allow when the session has no policy. A path under /proc that
  // reaches a process outside the caller's session is denied as process access.
  Decision evaluateFilesystemAccess(const ActingProcess& process, const std::string& path,
                                    FileOperation operation, std::string_view label);

 private:
  // The prelude and the acting process; nothing when the prelude has answered.
  std::optional<ActingProcess> begin(AuthMessage& auth);

  // Judges every item (all of them, in order), answers allow only when each is allowed, and
  // after a denial reports each item the policy did not know. `refused` denies regardless.
  void judgeAndAnswer(AuthMessage& auth, const ActingProcess& process,
                      std::span<const JudgedItem> items, std::string_view label,
                      bool refused = false);
  // A directory that a rename moves carries every protected path beneath it along: false (and
  // the reason logged) when one is met or the tree cannot be searched.
  bool directoryMayMove(const ActingProcess& process, const platform::es::es_file_t& directory,
                        std::string_view label);
  // A directory that a rename moves to `destination` carries a path beneath it out of a rule
  // that denies it: true (logged, and the path judged as moved) when it does.
  bool moveEscapesDeny(const ActingProcess& process, const platform::es::es_file_t& directory,
                       const std::string& destination);
  // The cross-session rule of process access, audited under `event`.
  void judgeProcessAccess(AuthMessage& auth, const ActingProcess& process,
                          const platform::es::es_process_t* target, bool absentAllowed,
                          std::string_view event);
  bool sameSession(const AuditToken& caller, const AuditToken& targetToken, pid_t targetPid,
                   pid_t targetPpid) const;
  // Whether a process of the caller's session may reach the target as a process: it is one of
  // the session's filtered processes. The launcher (the session's owner) is recorded with the
  // session but runs unfiltered and holds its connection to the daemon, so it is never one;
  // every other process of a session descends from the filtered child.
  bool filteredMember(const AuditToken& caller, const AuditToken& targetToken, pid_t targetPid,
                      pid_t targetPpid) const;
  bool filteredMember(const std::string& callerSession, pid_t targetPid) const;
  bool isLauncher(const std::string& session, pid_t pid) const;
  // Why a process outside the caller's session is out of its reach whatever the rules say: it
  // belongs to another session, or it is one of this installation's programs (the daemon, the
  // network filter, the agent, the app, another session's launcher). Nothing otherwise.
  std::optional<std::string_view> outOfReach(const platform::es::es_process_t& target,
                                             pid_t targetPid) const;
  // A write to a kernel setting: refused whatever the file rules say, logged and audited.
  Decision refuseSystemSetting(const ActingProcess& process, const std::string& path);
  // Fixed denials: answer, log, report (mount and kext), audit.
  void denySystemOperation(AuthMessage& auth, std::string_view event, std::string_view logText,
                           const std::string& target, const std::optional<std::string>& noticePath);

  Decision evaluateExecAccess(const ActingProcess& process, const std::string& path,
                              const platform::es::es_event_exec_t& exec);
  void notifyExecDenial(const ActingProcess& process, const std::string& path,
                        const platform::es::es_event_exec_t& exec);
  void notifySignalDenial(const ActingProcess& process, std::int32_t sig, pid_t targetPid);
  void notifyIoDeviceDenial(const ActingProcess& process, const std::string& userClientClass);
  void judgeSocket(AuthMessage& auth, const ActingProcess& process, const std::string& path,
                   FileOperation operation, std::string_view label);

  ESClient& client_;
  ProcessTracker& tracker_;
  DenialNotifier& notifier_;
  platform::Logger log_;
};

}  // namespace tarn::daemon
