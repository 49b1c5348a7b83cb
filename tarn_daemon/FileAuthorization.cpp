// The file events: each becomes one or more (path, operation) questions to the session policy,
// answered allow only when every question is allowed.

#include <sys/stat.h>

#include <fmt/format.h>

#include <array>
#include <variant>

#include "AuthorizationHandlers.h"
#include "ProtectedPaths.h"
#include "SystemKnobs.h"
#include "audit_functions.h"

namespace tarn::daemon {

namespace es = platform::es;

namespace {

constexpr std::string_view kAllowNoClient = "respondAllow: client is nil!";

// Few enough that a file event allocates no list: two files, each possibly a link, and the
// protected path a moved directory carries.
class Items {
 public:
  static constexpr std::size_t kCapacity = 6;
  void push(JudgedItem item) {
    if (size_ < kCapacity) items_[size_++] = std::move(item);
  }
  // The question a file gives: an operation that changes a symbolic link itself (removing or
  // moving it) is judged at the link's own path, where the kernel acts, never at its target
  // (removing a link to "/" removes no "/"). Opens and other changes go through to the target.
  void add(const EventFilePath& file, FileOperation operation) {
    if (file.linkPath &&
        (operation == FileOperation::delete_ || operation == FileOperation::rename)) {
      push({*file.linkPath, operation});
      return;
    }
    push({file.path, operation});
  }
  std::span<const JudgedItem> view() const { return {items_.data(), size_}; }

 private:
  std::array<JudgedItem, kCapacity> items_;
  std::size_t size_ = 0;
};

// The file a destination names: an existing file, or a new name in a directory.
EventFilePath destinationPath(es::es_destination_type_t type, const es::es_destination_t& d) {
  switch (type) {
    case es::ES_DESTINATION_TYPE_EXISTING_FILE:
      return resolvedPath(d.existing_file);
    case es::ES_DESTINATION_TYPE_NEW_PATH:
      return {appendPathComponent(resolvedPath(d.new_path.dir).path, nameText(d.new_path.filename)),
              std::nullopt};
  }
  return {std::string(kUnknownPath), std::nullopt};
}

const es::es_file_t* existingDestination(es::es_destination_type_t type,
                                         const es::es_destination_t& d) {
  return type == es::ES_DESTINATION_TYPE_EXISTING_FILE ? &d.existing_file : nullptr;
}

}  // namespace

std::optional<ActingProcess> AuthorizationHandlers::begin(AuthMessage& auth) {
  const auto monitored = client_.checkMonitored(auth);
  if (!monitored) return std::nullopt;
  ActingProcess process{
      monitored->first, monitored->second, processPath(auth.message().process), {}};
  process.name = std::string(lastPathComponent(process.path));
  return process;
}

Decision AuthorizationHandlers::evaluateFilesystemAccess(const ActingProcess& process,
                                                         const std::string& path,
                                                         FileOperation operation,
                                                         std::string_view label) {
  log_.debug("evaluateFilesystemAccess: pid={} proc={} path={} op={} event={}", process.pid,
             process.name, path, rawValue(operation), label);
  // Under /proc and /sys a write changes the system or a process, whatever the file rules say;
  // a read is process access only where the file hands out a process's memory, environment or
  // open files.
  std::optional<pid_t> target;
  if (operation != FileOperation::read) {
    if (const auto knob = systemKnob(path)) {
      if (knob->kind == SystemKnob::Kind::KernelSetting) return refuseSystemSetting(process, path);
      target = knob->pid;
    }
  } else {
    target = procfsProcessTarget(path);
  }
  if (target) {
    // Allowed to the process itself and within the filtered processes of its session only.
    pid_t targetPid = *target;
    if (!tracker_.getSessionByPid(targetPid))
      targetPid = threadGroupOf(targetPid).value_or(targetPid);
    const auto callerSession = tracker_.getSession(process.token);
    const bool allowed =
        callerSession && (targetPid == process.pid || filteredMember(*callerSession, targetPid));
    if (!allowed) {
      log_.error(fmt::format("AUTH_OPEN DENY pid={} ({}) path={}: another process's file",
                             process.pid, process.name, path));
      if (callerSession) {
        bridge::audit_log_process_access(
            *callerSession, process.pid, "", targetPid,
            operation == FileOperation::read ? "GET_TASK_READ" : "GET_TASK",
            bridge::FfiDecision::Deny);
      }
      return Decision::deny;
    }
  }
  const SessionPolicyRef policy = tracker_.getSessionPolicy(process.token);
  if (!policy) {
    // Never allowed unjudged: a session process with no policy to judge it is refused.
    log_.error("No session policy found for monitored process - denying file access");
    return Decision::deny;
  }
  return policy->evaluateFilesystem(path, operation, process.pid, process.path);
}

void AuthorizationHandlers::judgeAndAnswer(AuthMessage& auth, const ActingProcess& process,
                                           std::span<const JudgedItem> items,
                                           std::string_view label, bool refused) {
  std::array<Decision, Items::kCapacity> decisions{};
  bool allowed = !refused;
  for (std::size_t i = 0; i < items.size() && i < decisions.size(); ++i) {
    decisions[i] = evaluateFilesystemAccess(process, items[i].path, items[i].operation, label);
    allowed = allowed && decisions[i] == Decision::allow;
  }
  if (allowed) {
    client_.respondAllow(auth, kAllowNoClient);
    return;
  }
  client_.respondDeny(auth);
  for (std::size_t i = 0; i < items.size() && i < decisions.size(); ++i) {
    if (decisions[i] == Decision::unknown) {
      notifier_.notifyFileDenial(process.token, items[i].path, rawValue(items[i].operation),
                                 process.name);
    } else if (decisions[i] == Decision::deny) {
      notifier_.notifyFileRuleRefusal(process.token, items[i].path, rawValue(items[i].operation),
                                      process.name);
    }
  }
}

bool AuthorizationHandlers::directoryMayMove(const ActingProcess& process,
                                             const es::es_file_t& directory,
                                             std::string_view label) {
  if (!S_ISDIR(directory.stat.st_mode)) return true;
  const auto path = es::stringTokenText(directory.path);
  if (!path) return true;
  const ProtectedScan scan = findProtectedBeneath(*path);
  if (const auto* found = std::get_if<ProtectedFound>(&scan)) {
    // Judged as what it is: a rename of the protected path, which the policy always refuses.
    return evaluateFilesystemAccess(process, found->path, FileOperation::rename, label) ==
           Decision::allow;
  }
  if (const auto* incomplete = std::get_if<ScanIncomplete>(&scan)) {
    log_.error(
        fmt::format("Refusing to move {} for pid={}: no protected directory may move with "
                    "it, and the tree could not be searched ({})",
                    *path, process.pid, incomplete->reason));
    return false;
  }
  return true;
}

}  // namespace tarn::daemon

namespace tarn::daemon {

void AuthorizationHandlers::handleAuthOpen(AuthMessage& auth) {
  const auto process = begin(auth);
  if (!process) return;
  const auto* open = std::get_if<es::es_event_open_t>(&auth.message().event);
  const FileOperation operation = open != nullptr && (open->fflag & es::FWRITE) != 0
                                      ? FileOperation::write
                                      : FileOperation::read;
  Items items;
  items.add(resolvedPath(open != nullptr ? &open->file : nullptr), operation);
  judgeAndAnswer(auth, *process, items.view(), "OPEN");
}

void AuthorizationHandlers::handleAuthCreate(AuthMessage& auth) {
  const auto process = begin(auth);
  if (!process) return;
  Items items;
  if (const auto* create = std::get_if<es::es_event_create_t>(&auth.message().event)) {
    items.add(destinationPath(create->destination_type, create->destination),
              FileOperation::create);
  } else {
    items.add({std::string(kUnknownPath), std::nullopt}, FileOperation::create);
  }
  judgeAndAnswer(auth, *process, items.view(), "CREATE");
}

void AuthorizationHandlers::handleAuthFileOperation(AuthMessage& auth, FileOperation operation,
                                                    std::string_view label) {
  const auto process = begin(auth);
  if (!process) return;
  const auto* event = std::get_if<es::es_event_file_t>(&auth.message().event);
  Items items;
  // A removed link is judged where it is: what it leads to is not read.
  const es::es_file_t* target = event != nullptr ? &event->target : nullptr;
  items.add(operation == FileOperation::delete_ ? ownPath(target) : resolvedPath(target),
            operation);
  judgeAndAnswer(auth, *process, items.view(), label);
}

void AuthorizationHandlers::handleAuthAttributeOrMappingFile(AuthMessage& auth,
                                                             FileOperation operation,
                                                             std::string_view label) {
  handleAuthFileOperation(auth, operation, label);
}

void AuthorizationHandlers::handleAuthFileMetadataChange(AuthMessage& auth,
                                                         std::string_view label) {
  handleAuthFileOperation(auth, FileOperation::write, label);
}

void AuthorizationHandlers::handleAuthFileProviderUpdate(AuthMessage& auth,
                                                         std::string_view label) {
  handleAuthFileOperation(auth, FileOperation::write, label);
}

void AuthorizationHandlers::handleAuthRename(AuthMessage& auth) {
  const auto process = begin(auth);
  if (!process) return;
  const auto* rename = std::get_if<es::es_event_rename_t>(&auth.message().event);
  Items items;
  bool refused = false;
  if (rename != nullptr) {
    const EventFilePath source = resolvedPath(rename->source);
    const EventFilePath destination =
        destinationPath(rename->destination_type, rename->destination);
    items.add(source, FileOperation::rename);
    items.add(destination, FileOperation::rename);
    // A moved directory moves everything beneath it; an existing destination moves too when the
    // two are exchanged.
    refused = !directoryMayMove(*process, rename->source, "RENAME");
    refused = moveEscapesDeny(*process, rename->source, destination.path) || refused;
    if (const auto* existing = existingDestination(rename->destination_type, rename->destination)) {
      refused = !directoryMayMove(*process, *existing, "RENAME") || refused;
      refused = moveEscapesDeny(*process, *existing, source.path) || refused;
    }
  } else {
    items.add({std::string(kUnknownPath), std::nullopt}, FileOperation::rename);
    items.add({std::string(kUnknownPath), std::nullopt}, FileOperation::rename);
  }
  judgeAndAnswer(auth, *process, items.view(), "RENAME", refused);
}

void AuthorizationHandlers::handleAuthLink(AuthMessage& auth, std::string_view label) {
  const auto process = begin(auth);
  if (!process) return;
  const auto* link = std::get_if<es::es_event_link_t>(&auth.message().event);
  // A hard link is a second name through which the file can be written: making one changes the
  // source. A clone is a copy.
  const FileOperation sourceOperation =
      label == "LINK" ? FileOperation::write : FileOperation::read;
  Items items;
  if (link != nullptr) {
    items.add(resolvedPath(link->source), sourceOperation);
    items.add(
        {appendPathComponent(resolvedPath(link->target_dir).path, nameText(link->target_name)),
         std::nullopt},
        FileOperation::create);
  } else {
    items.add({std::string(kUnknownPath), std::nullopt}, sourceOperation);
    items.add({std::string(kUnknownPath), std::nullopt}, FileOperation::create);
  }
  judgeAndAnswer(auth, *process, items.view(), label);
}

void AuthorizationHandlers::handleAuthCopyFile(AuthMessage& auth) {
  const auto process = begin(auth);
  if (!process) return;
  const auto* copy = std::get_if<es::es_event_link_t>(&auth.message().event);
  Items items;
  if (copy != nullptr) {
    items.add(resolvedPath(copy->source), FileOperation::read);
    items.add(
        {appendPathComponent(resolvedPath(copy->target_dir).path, nameText(copy->target_name)),
         std::nullopt},
        FileOperation::create);
  } else {
    items.add({std::string(kUnknownPath), std::nullopt}, FileOperation::read);
    items.add({std::string(kUnknownPath), std::nullopt}, FileOperation::create);
  }
  judgeAndAnswer(auth, *process, items.view(), "COPYFILE");
}

void AuthorizationHandlers::handleAuthExchangeData(AuthMessage& auth) {
  const auto process = begin(auth);
  if (!process) return;
  const auto* exchange = std::get_if<es::es_event_exchangedata_t>(&auth.message().event);
  Items items;
  items.add(resolvedPath(exchange != nullptr ? &exchange->file1 : nullptr), FileOperation::write);
  items.add(resolvedPath(exchange != nullptr ? &exchange->file2 : nullptr), FileOperation::write);
  judgeAndAnswer(auth, *process, items.view(), "EXCHANGEDATA");
}

void AuthorizationHandlers::handleAuthFileProviderMaterialize(AuthMessage& auth,
                                                              std::string_view label) {
  const auto process = begin(auth);
  if (!process) return;
  const auto* materialize =
      std::get_if<es::es_event_file_provider_materialize_t>(&auth.message().event);
  Items items;
  items.add(resolvedPath(materialize != nullptr ? &materialize->source : nullptr),
            FileOperation::read);
  items.add(resolvedPath(materialize != nullptr ? &materialize->target : nullptr),
            FileOperation::create);
  judgeAndAnswer(auth, *process, items.view(), label);
}

}  // namespace tarn::daemon
