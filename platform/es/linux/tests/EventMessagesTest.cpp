/*
 * Checks how syscall events and process notices become the es_message_t that handlers read:
 * authMessage() converts an event that awaits a decision, noticeMessage() a notice of something
 * that happened. Tests build their input with process(), file() and event(), then set the fields
 * that the kind under test uses. The payload sits in the message's `event` variant; std::get
 * throws if it holds another type, so reading a payload also checks which type was chosen.
 */
#include "es/linux/EventMessages.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace tarn::platform {
namespace {

using namespace es;
using Kind = SyscallEventKind;

ProcessSnapshot process(pid_t pid, pid_t ppid, std::string exe) {
  ProcessSnapshot p;
  p.pid = pid;
  p.ppid = ppid;
  // The pid stands at index 5 and 77 at index 6; the tests read them back through
  // audit_token_to_pid() and val[6].
  p.token = {1000, 1000, 100, 1000, 100, static_cast<std::uint32_t>(pid), 77, 0};
  p.executable = std::move(exe);
  return p;
}

// A type of 0 stands for a path where nothing exists yet: `exists` is false and the mode stays 0.
// With S_IFREG the file exists and its mode is S_IFREG | 0644. Tests of new names rely on the
// default.
EventFile file(std::string path, mode_t type = 0) {
  EventFile f;
  f.path = std::move(path);
  f.exists = type != 0;
  f.status.st_mode = type | (type ? 0644 : 0);
  return f;
}

// The acting process is pid 42 with parent 7, so tests can tell it from targets, which use other
// pids.
SyscallEvent event(Kind kind) {
  SyscallEvent e;
  e.kind = kind;
  e.process = process(42, 7, "/usr/bin/tool");
  return e;
}

TEST(EventMessagesTest, EventsThatNameOneFileCarryItAsTheTarget) {
  // These kinds differ in event type but share one payload type, es_event_file_t.
  const std::vector<std::pair<Kind, es_event_type_t>> rows = {
      {Kind::Unlink, ES_EVENT_TYPE_AUTH_UNLINK},
      {Kind::Truncate, ES_EVENT_TYPE_AUTH_TRUNCATE},
      {Kind::SetMode, ES_EVENT_TYPE_AUTH_SETMODE},
      {Kind::SetOwner, ES_EVENT_TYPE_AUTH_SETOWNER},
      {Kind::SetFlags, ES_EVENT_TYPE_AUTH_SETFLAGS},
      {Kind::Utimes, ES_EVENT_TYPE_AUTH_UTIMES},
      {Kind::SetExtAttr, ES_EVENT_TYPE_AUTH_SETEXTATTR},
      {Kind::DeleteExtAttr, ES_EVENT_TYPE_AUTH_DELETEEXTATTR},
      {Kind::SetAcl, ES_EVENT_TYPE_AUTH_SETACL},
      {Kind::GetExtAttr, ES_EVENT_TYPE_AUTH_GETEXTATTR},
      {Kind::ListExtAttr, ES_EVENT_TYPE_AUTH_LISTEXTATTR},
      {Kind::ReadDir, ES_EVENT_TYPE_AUTH_READDIR},
      {Kind::UipcConnect, ES_EVENT_TYPE_AUTH_UIPC_CONNECT},
  };
  for (const auto& [kind, type] : rows) {
    SCOPED_TRACE(eventKindName(kind));
    SyscallEvent e = event(kind);
    // A symbolic link keeps its type: the daemon judges it at the path it leads to.
    e.file = file("/work/link", S_IFLNK);
    const es_message_t m = authMessage(e);
    EXPECT_EQ(m.action_type, ES_ACTION_TYPE_AUTH);
    EXPECT_EQ(m.event_type, type);
    const auto* payload = std::get_if<es_event_file_t>(&m.event);
    // get_if gives null for another payload type, so this has to stop the test before the pointer
    // is used.
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->target.path, "/work/link");
    EXPECT_TRUE(S_ISLNK(payload->target.stat.st_mode));
  }
}

TEST(EventMessagesTest, TheActingProcessAsTheHandlersReadIt) {
  const es_message_t m = authMessage(event(Kind::Unlink));
  EXPECT_EQ(audit_token_to_pid(m.process.audit_token), 42);
  EXPECT_EQ(m.process.audit_token.val[6], 77u);
  EXPECT_EQ(m.process.ppid, 7);
  EXPECT_EQ(m.process.executable.path, "/usr/bin/tool");
  // process() supplies only a path, yet handlers must find the mode of a regular file here.
  EXPECT_TRUE(S_ISREG(m.process.executable.stat.st_mode));
  // An unreadable executable stays empty, which the handlers read as "<unknown>".
  SyscallEvent gone = event(Kind::Unlink);
  gone.process.executable.clear();
  EXPECT_FALSE(stringTokenText(authMessage(gone).process.executable.path));
  // The listener the call came on names the session, whatever the daemon knows of the process.
  EXPECT_EQ(m.listener, 0u);
  SyscallEvent onListener = event(Kind::Unlink);
  onListener.process.listener = 9;
  EXPECT_EQ(authMessage(onListener).listener, 9u);
}

TEST(EventMessagesTest, OpenCarriesTheFileAndTheRequestedFlags) {
  for (int flags : {kOpenRead, kOpenWrite, kOpenRead | kOpenWrite}) {
    SyscallEvent e = event(Kind::Open);
    e.file = file("/work/a", S_IFREG);
    e.openFlags = flags;
    const es_message_t m = authMessage(e);
    EXPECT_EQ(m.event_type, ES_EVENT_TYPE_AUTH_OPEN);
    const auto& open = std::get<es_event_open_t>(m.event);
    EXPECT_EQ(open.file.path, "/work/a");
    EXPECT_EQ(open.fflag, flags);
    // Handlers test FREAD and FWRITE, so kOpenRead and kOpenWrite have to use the same bits: for
    // kOpenRead alone, FREAD is set and FWRITE is clear.
    EXPECT_EQ((open.fflag & FREAD) != 0, (flags & kOpenRead) != 0);
    EXPECT_EQ((open.fflag & FWRITE) != 0, (flags & kOpenWrite) != 0);
  }
}

TEST(EventMessagesTest, NewNamesAreSplitIntoTheirDirectoryAndName) {
  struct Row {
    std::string path;
    std::string dir;
    std::string name;
  };
  // "/top" is the edge case: cutting at the last slash would leave an empty directory, but it has
  // to be "/".
  for (const Row& row : std::vector<Row>{{"/work/new", "/work", "new"}, {"/top", "/", "top"}}) {
    SCOPED_TRACE(row.path);
    SyscallEvent create = event(Kind::Create);
    // Without a type the file does not exist, which is what selects the NEW_PATH form below.
    create.file = file(row.path);
    // Copied, not bound by reference: the message is a temporary, and a reference into it would
    // dangle after this statement.
    const auto c = std::get<es_event_create_t>(authMessage(create).event);
    ASSERT_EQ(c.destination_type, ES_DESTINATION_TYPE_NEW_PATH);
    EXPECT_EQ(c.destination.new_path.dir.path, row.dir);
    EXPECT_TRUE(S_ISDIR(c.destination.new_path.dir.stat.st_mode));
    EXPECT_EQ(c.destination.new_path.filename, row.name);

    SyscallEvent bind = event(Kind::UipcBind);
    bind.file = file(row.path);
    // A bind has no destination type; the directory and name sit directly in the payload.
    const auto b = std::get<es_event_uipc_bind_t>(authMessage(bind).event);
    EXPECT_EQ(b.dir.path, row.dir);
    EXPECT_EQ(b.filename, row.name);

    SyscallEvent link = event(Kind::Link);
    link.file = file("/work/source", S_IFREG);
    // The first file is the existing source and stays whole; only the second, the new name, is
    // split.
    link.secondFile = file(row.path);
    const auto l = std::get<es_event_link_t>(authMessage(link).event);
    EXPECT_EQ(l.source.path, "/work/source");
    EXPECT_EQ(l.target_dir.path, row.dir);
    EXPECT_EQ(l.target_name, row.name);
  }
}

TEST(EventMessagesTest, ExistingDestinationsAreTheFileItself) {
  SyscallEvent create = event(Kind::Create);
  create.file = file("/work/there", S_IFREG);
  const auto c = std::get<es_event_create_t>(authMessage(create).event);
  EXPECT_EQ(c.destination_type, ES_DESTINATION_TYPE_EXISTING_FILE);
  EXPECT_EQ(c.destination.existing_file.path, "/work/there");

  SyscallEvent rename = event(Kind::Rename);
  // For a rename, `file` is the source and `secondFile` the destination, whose existence decides
  // the form of the payload.
  rename.file = file("/work/from", S_IFREG);
  rename.secondFile = file("/work/to", S_IFREG);
  const es_message_t m = authMessage(rename);
  EXPECT_EQ(m.event_type, ES_EVENT_TYPE_AUTH_RENAME);
  const auto& r = std::get<es_event_rename_t>(m.event);
  EXPECT_EQ(r.source.path, "/work/from");
  ASSERT_EQ(r.destination_type, ES_DESTINATION_TYPE_EXISTING_FILE);
  EXPECT_EQ(r.destination.existing_file.path, "/work/to");

  // Only the destination changes, to a path that does not exist, and the same rename now reports a
  // directory and a name.
  rename.secondFile = file("/work/fresh");
  const auto fresh = std::get<es_event_rename_t>(authMessage(rename).event);
  ASSERT_EQ(fresh.destination_type, ES_DESTINATION_TYPE_NEW_PATH);
  EXPECT_EQ(fresh.destination.new_path.filename, "fresh");
}

TEST(EventMessagesTest, ExecCarriesTheApprovedFileAndTheArguments) {
  SyscallEvent e = event(Kind::Exec);
  e.file = file("/usr/bin/git", S_IFREG);
  // The empty argument in the middle must keep its place: dropping it would make the count 2 and
  // move "push" to index 1.
  e.arguments = {"git", "", "push"};
  es_message_t m = authMessage(e);
  EXPECT_EQ(m.event_type, ES_EVENT_TYPE_AUTH_EXEC);
  auto& exec = std::get<es_event_exec_t>(m.event);
  EXPECT_EQ(exec.target.executable.path, "/usr/bin/git");
  EXPECT_EQ(exec.target.audit_token, m.process.audit_token) << "exec keeps the token on Linux";
  ASSERT_EQ(es_exec_arg_count(&exec), 3u);
  EXPECT_EQ(stringTokenText(es_exec_arg(&exec, 2)), "push");
  EXPECT_FALSE(stringTokenText(es_exec_arg(&exec, 1))) << "an empty argument reads as absent";
}

TEST(EventMessagesTest, ProcessTargetsAndSignals) {
  const ProcessSnapshot target = process(99, 1, "/usr/sbin/daemon");
  for (auto [kind, type] : std::vector<std::pair<Kind, es_event_type_t>>{
           {Kind::ProcCheck, ES_EVENT_TYPE_AUTH_PROC_CHECK},
           {Kind::GetTask, ES_EVENT_TYPE_AUTH_GET_TASK},
           {Kind::GetTaskRead, ES_EVENT_TYPE_AUTH_GET_TASK_READ}}) {
    SyscallEvent e = event(kind);
    e.target = target;
    const es_message_t m = authMessage(e);
    EXPECT_EQ(m.event_type, type);
    const auto& t = std::get<es_event_proc_target_t>(m.event);
    // The target is optional in this payload, so it is checked before it is dereferenced.
    ASSERT_TRUE(t.target);
    // 99 is the target's pid; 42 here would mean that the acting process was copied instead.
    EXPECT_EQ(audit_token_to_pid(t.target->audit_token), 99);
  }
  SyscallEvent sig = event(Kind::Signal);
  sig.target = target;
  sig.signal = 30;  // SIGUSR1 as the policy numbers it
  const auto s = std::get<es_event_signal_t>(authMessage(sig).event);
  // The number passes through unchanged, although Linux on x86-64 numbers SIGUSR1 as 10.
  EXPECT_EQ(s.sig, 30);
  EXPECT_EQ(audit_token_to_pid(s.target.audit_token), 99);
  EXPECT_EQ(s.target.executable.path, "/usr/sbin/daemon");
}

TEST(EventMessagesTest, SystemOperationsAndDevicesCarryTheirText) {
  auto with = [](Kind kind, std::string text) {
    SyscallEvent e = event(kind);
    e.text = std::move(text);
    return authMessage(e);
  };
  EXPECT_EQ(std::get<es_event_mount_t>(with(Kind::Mount, "/mnt").event).statfs.f_mntonname, "/mnt");
  const es_message_t remount = with(Kind::Remount, "/");
  EXPECT_EQ(remount.event_type, ES_EVENT_TYPE_AUTH_REMOUNT);
  // A remount has the same payload type as a mount, so only the event type tells them apart.
  EXPECT_EQ(std::get<es_event_mount_t>(remount.event).statfs.f_mntonname, "/");
  // A chroot reuses the single-file payload, but its path comes from `text`, not from `file`.
  EXPECT_EQ(std::get<es_event_file_t>(with(Kind::Chroot, "/jail").event).target.path, "/jail");
  EXPECT_EQ(std::get<es_event_kextload_t>(with(Kind::KextLoad, "/x.ko").event).identifier, "/x.ko");
  EXPECT_EQ(with(Kind::SetTime, "system_clock").event_type, ES_EVENT_TYPE_AUTH_SETTIME);
  const es_message_t device = with(Kind::IoKitOpen, "input");
  EXPECT_EQ(device.event_type, ES_EVENT_TYPE_AUTH_IOKIT_OPEN);
  EXPECT_EQ(std::get<es_event_iokit_open_t>(device.event).user_client_class, "input");
  const es_message_t keyring = with(Kind::KernelInterface, "keyctl");
  EXPECT_EQ(keyring.event_type, ES_EVENT_TYPE_AUTH_KERNEL_INTERFACE);
  EXPECT_EQ(std::get<es_event_kernel_interface_t>(keyring.event).call, "keyctl");
}

TEST(EventMessagesTest, NetworkFlowsAreNoAuthEvent) {
  // The result is empty for a flow, so a caller has to test it before using it as an event type.
  EXPECT_FALSE(authEventType(Kind::NetworkFlow));
}

TEST(EventMessagesTest, NoticesAsTheNotificationHandlersReadThem) {
  ProcessNotice fork;
  fork.kind = ProcessNotice::Kind::Fork;
  // The notice's own token is that of the process that forked, 10, and `childToken` that of the
  // new process, 11. The message keeps these roles: the parent is the acting process and the child
  // is in the payload.
  fork.token = process(10, 1, "").token;
  fork.pid = 10;
  fork.ppid = 10;
  fork.childToken = process(11, 10, "").token;
  fork.childPid = 11;
  fork.listener = 4;
  es_message_t m = noticeMessage(fork);
  EXPECT_EQ(m.listener, 4u);
  EXPECT_EQ(m.action_type, ES_ACTION_TYPE_NOTIFY);
  EXPECT_EQ(m.event_type, ES_EVENT_TYPE_NOTIFY_FORK);
  EXPECT_EQ(audit_token_to_pid(m.process.audit_token), 10);
  EXPECT_EQ(audit_token_to_pid(std::get<es_event_fork_t>(m.event).child.audit_token), 11);

  ProcessNotice exec;
  exec.kind = ProcessNotice::Kind::Exec;
  // The child's token is used again, so the exec and exit notices continue the life of process 11.
  exec.token = fork.childToken;
  exec.pid = 11;
  exec.ppid = 10;
  exec.path = "/usr/bin/make";
  m = noticeMessage(exec);
  EXPECT_EQ(m.event_type, ES_EVENT_TYPE_NOTIFY_EXEC);
  EXPECT_EQ(m.process.ppid, 10);
  // The path of the notice is reported as the target's executable, where an exec decision carries
  // its file too.
  EXPECT_EQ(std::get<es_event_exec_t>(m.event).target.executable.path, "/usr/bin/make");

  ProcessNotice exit;
  exit.kind = ProcessNotice::Kind::Exit;
  // An exit has no payload to check; the token alone tells handlers which process ended.
  exit.token = fork.childToken;
  exit.pid = 11;
  m = noticeMessage(exit);
  EXPECT_EQ(m.event_type, ES_EVENT_TYPE_NOTIFY_EXIT);
  EXPECT_EQ(audit_token_to_pid(m.process.audit_token), 11);
}

}  // namespace
}  // namespace tarn::platform
