/*
 * Turns the syscall events and process notices of the Linux side into es messages. For an event
 * that awaits a verdict, authMessage maps the kind to an es event type, and that type then selects
 * which fields of the event go into the payload. For a fork, exec or exit already reported,
 * noticeMessage builds a notify message straight from the notice. Both work from the data handed
 * to them: no file is looked up here, so a status is either copied from the event or reduced to a
 * bare file type. The functions share no state.
 */
#include "es/linux/EventMessages.h"

#include <string_view>
#include <utility>

namespace tarn::platform {
namespace {

using namespace es;

// A file that does not exist still hands on its path; its status stays as es_file_t initialises
// it, so the event's status is not passed off as real.
es_file_t fileOf(const EventFile& file) {
  es_file_t out;
  out.path = file.path;
  if (file.exists) out.stat = file.status;
  return out;
}

// The file type is the one thing set in the status: permission bits, owner and inode are not known
// from a path alone.
es_file_t directory(std::string path) {
  es_file_t out;
  out.path = std::move(path);
  out.stat.st_mode = S_IFDIR;
  return out;
}

// A path the source gives as its real directory plus one name.
std::pair<std::string, std::string> splitName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // A bare name such as "notes" gives an empty directory and "notes".
  if (slash == std::string_view::npos) return {std::string(), std::string(path)};
  // The slash is dropped from the directory except at the root: "/etc/hosts" gives "/etc" and
  // "hosts", while "/hosts" gives "/" and "hosts", not an empty directory. A trailing slash, as in
  // "/etc/", gives an empty name.
  return {std::string(path.substr(0, slash == 0 ? 1 : slash)), std::string(path.substr(slash + 1))};
}

// CREATE and RENAME destinations: the existing file, else the new name in its directory.
void setDestination(const EventFile& file, es_destination_type_t& type, es_destination_t& dest) {
  // The type and the member filled must agree, since the type tells a reader which one holds the
  // destination.
  if (file.exists) {
    type = ES_DESTINATION_TYPE_EXISTING_FILE;
    dest.existing_file = fileOf(file);
    return;
  }
  type = ES_DESTINATION_TYPE_NEW_PATH;
  auto [dir, name] = splitName(file.path);
  dest.new_path.dir = directory(std::move(dir));
  dest.new_path.filename = std::move(name);
}

// Selects by es type, not by syscall kind. A type without a case of its own gets the plain file
// payload, which includes ES_EVENT_TYPE_LAST, the type of a kind that has no authorisation event.
es_events_t payload(const SyscallEvent& e, es_event_type_t type) {
  switch (type) {
    case ES_EVENT_TYPE_AUTH_OPEN:
      return es_event_open_t{fileOf(e.file), e.openFlags};
    case ES_EVENT_TYPE_AUTH_CREATE: {
      es_event_create_t create;
      setDestination(e.file, create.destination_type, create.destination);
      return create;
    }
    case ES_EVENT_TYPE_AUTH_RENAME: {
      es_event_rename_t rename;
      rename.source = fileOf(e.file);
      // In a two-path event, `file` is the source and `secondFile` the destination.
      setDestination(e.secondFile, rename.destination_type, rename.destination);
      return rename;
    }
    case ES_EVENT_TYPE_AUTH_LINK: {
      // Unlike create and rename, a link splits its destination whether or not that file exists.
      auto [dir, name] = splitName(e.secondFile.path);
      return es_event_link_t{fileOf(e.file), directory(std::move(dir)), std::move(name)};
    }
    case ES_EVENT_TYPE_AUTH_EXEC: {
      // The new image keeps the caller's token and parent; its executable is replaced whole,
      // status included, by the file about to run.
      es_process_t image = processOf(e.process);
      image.executable = fileOf(e.file);
      return es_event_exec_t{std::move(image), e.arguments};
    }
    case ES_EVENT_TYPE_AUTH_SIGNAL:
      // Without a target the signal carries an empty process, whereas the process checks below
      // carry nullopt.
      return es_event_signal_t{e.signal, e.target ? processOf(*e.target) : es_process_t{}};
    case ES_EVENT_TYPE_AUTH_PROC_CHECK:
    case ES_EVENT_TYPE_AUTH_GET_TASK:
    case ES_EVENT_TYPE_AUTH_GET_TASK_READ:
      return es_event_proc_target_t{e.target ? std::optional(processOf(*e.target)) : std::nullopt};
    case ES_EVENT_TYPE_AUTH_MOUNT:
    case ES_EVENT_TYPE_AUTH_REMOUNT:
      return es_event_mount_t{es_statfs_t{e.text}};
    case ES_EVENT_TYPE_AUTH_CHROOT: {
      es_file_t dir;
      dir.path = e.text;
      return es_event_file_t{std::move(dir)};
    }
    case ES_EVENT_TYPE_AUTH_KEXTLOAD:
      return es_event_kextload_t{e.text};
    case ES_EVENT_TYPE_AUTH_SETTIME:
      return es_event_settime_t{};
    case ES_EVENT_TYPE_AUTH_UIPC_BIND: {
      auto [dir, name] = splitName(e.file.path);
      return es_event_uipc_bind_t{directory(std::move(dir)), std::move(name)};
    }
    case ES_EVENT_TYPE_AUTH_IOKIT_OPEN:
      return es_event_iokit_open_t{e.text};
    case ES_EVENT_TYPE_AUTH_KERNEL_INTERFACE:
      return es_event_kernel_interface_t{e.text};
    default:
      // The events that name one file.
      return es_event_file_t{fileOf(e.file)};
  }
}

}  // namespace

std::optional<es_event_type_t> authEventType(SyscallEventKind kind) noexcept {
  using K = SyscallEventKind;
  // There is no default label, so a compiler's switch warning can point out a new kind that lacks
  // a case.
  switch (kind) {
    case K::Open:
      return ES_EVENT_TYPE_AUTH_OPEN;
    case K::Create:
      return ES_EVENT_TYPE_AUTH_CREATE;
    case K::Unlink:
      return ES_EVENT_TYPE_AUTH_UNLINK;
    case K::Rename:
      return ES_EVENT_TYPE_AUTH_RENAME;
    case K::Link:
      return ES_EVENT_TYPE_AUTH_LINK;
    case K::Truncate:
      return ES_EVENT_TYPE_AUTH_TRUNCATE;
    case K::SetMode:
      return ES_EVENT_TYPE_AUTH_SETMODE;
    case K::SetOwner:
      return ES_EVENT_TYPE_AUTH_SETOWNER;
    case K::SetFlags:
      return ES_EVENT_TYPE_AUTH_SETFLAGS;
    case K::Utimes:
      return ES_EVENT_TYPE_AUTH_UTIMES;
    case K::SetExtAttr:
      return ES_EVENT_TYPE_AUTH_SETEXTATTR;
    case K::DeleteExtAttr:
      return ES_EVENT_TYPE_AUTH_DELETEEXTATTR;
    case K::SetAcl:
      return ES_EVENT_TYPE_AUTH_SETACL;
    case K::GetExtAttr:
      return ES_EVENT_TYPE_AUTH_GETEXTATTR;
    case K::ListExtAttr:
      return ES_EVENT_TYPE_AUTH_LISTEXTATTR;
    case K::ReadDir:
      return ES_EVENT_TYPE_AUTH_READDIR;
    case K::Exec:
      return ES_EVENT_TYPE_AUTH_EXEC;
    case K::Signal:
      return ES_EVENT_TYPE_AUTH_SIGNAL;
    case K::ProcCheck:
      return ES_EVENT_TYPE_AUTH_PROC_CHECK;
    case K::GetTask:
      return ES_EVENT_TYPE_AUTH_GET_TASK;
    case K::GetTaskRead:
      return ES_EVENT_TYPE_AUTH_GET_TASK_READ;
    case K::Mount:
      return ES_EVENT_TYPE_AUTH_MOUNT;
    case K::Remount:
      return ES_EVENT_TYPE_AUTH_REMOUNT;
    case K::Chroot:
      return ES_EVENT_TYPE_AUTH_CHROOT;
    case K::KextLoad:
      return ES_EVENT_TYPE_AUTH_KEXTLOAD;
    case K::SetTime:
      return ES_EVENT_TYPE_AUTH_SETTIME;
    case K::UipcBind:
      return ES_EVENT_TYPE_AUTH_UIPC_BIND;
    case K::UipcConnect:
      return ES_EVENT_TYPE_AUTH_UIPC_CONNECT;
    case K::IoKitOpen:
      return ES_EVENT_TYPE_AUTH_IOKIT_OPEN;
    case K::KernelInterface:
      return ES_EVENT_TYPE_AUTH_KERNEL_INTERFACE;
    case K::NetworkFlow:
      return std::nullopt;
  }
  return std::nullopt;
}

es::audit_token_t auditToken(const ProcessToken& token) noexcept {
  es::audit_token_t out;
  out.val = token;
  return out;
}

es::es_process_t processOf(const ProcessSnapshot& process) {
  es::es_process_t out;
  out.audit_token = auditToken(process.token);
  out.ppid = process.ppid;
  out.executable.path = process.executable;
  // The regular-file type is assumed from a known path, not read from disk; with no path the
  // status is left alone.
  if (!process.executable.empty()) out.executable.stat.st_mode = S_IFREG;
  return out;
}

es::es_message_t authMessage(const SyscallEvent& event) {
  es::es_message_t message;
  message.action_type = ES_ACTION_TYPE_AUTH;
  // Must be set before the payload is built, because payload() switches on it.
  message.event_type = authEventType(event.kind).value_or(ES_EVENT_TYPE_LAST);
  message.process = processOf(event.process);
  message.event = payload(event, message.event_type);
  message.listener = event.process.listener;
  return message;
}

es::es_message_t noticeMessage(const ProcessNotice& notice) {
  es::es_message_t message;
  message.action_type = ES_ACTION_TYPE_NOTIFY;
  message.listener = notice.listener;
  message.process.audit_token = auditToken(notice.token);
  // The notice's own process gets a token and a parent but no executable path.
  message.process.ppid = notice.ppid;
  switch (notice.kind) {
    case ProcessNotice::Kind::Fork: {
      message.event_type = ES_EVENT_TYPE_NOTIFY_FORK;
      message.process.ppid = 0;  // the parent's own parent is not part of a fork notice
      es_process_t child;
      child.audit_token = auditToken(notice.childToken);
      // If process 100 forks 101, the message's process is 100 and the child's parent is 100.
      child.ppid = notice.pid;
      message.event = es_event_fork_t{std::move(child)};
      break;
    }
    case ProcessNotice::Kind::Exec: {
      message.event_type = ES_EVENT_TYPE_NOTIFY_EXEC;
      // Copied from the message's process, so token and parent carry over; the path goes into the
      // image alone, and the argument list is empty.
      es_process_t image = message.process;
      image.executable.path = notice.path;
      if (!notice.path.empty()) image.executable.stat.st_mode = S_IFREG;
      message.event = es_event_exec_t{std::move(image), {}};
      break;
    }
    case ProcessNotice::Kind::Exit:
      message.event_type = ES_EVENT_TYPE_NOTIFY_EXIT;
      message.event = es_event_exit_t{};
      break;
  }
  return message;
}

}  // namespace tarn::platform
