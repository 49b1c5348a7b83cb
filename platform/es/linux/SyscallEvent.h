#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "es/linux/ProcessInfo.h"

namespace tarn::platform {

// The authorisation events the Linux source produces, named after the events the daemon
// handles.
enum class SyscallEventKind : std::uint8_t {
  Open,
  Create,
  Unlink,
  Rename,
  Link,
  Truncate,
  SetMode,
  SetOwner,
  SetFlags,
  Utimes,
  SetExtAttr,
  DeleteExtAttr,
  SetAcl,
  GetExtAttr,
  ListExtAttr,
  ReadDir,
  Exec,
  Signal,
  ProcCheck,
  GetTask,
  GetTaskRead,
  Mount,
  Remount,
  Chroot,
  KextLoad,
  SetTime,
  UipcBind,
  UipcConnect,
  IoKitOpen,
  KernelInterface,
  NetworkFlow,
};

const char* eventKindName(SyscallEventKind kind) noexcept;

// One file of an event: the path as judged (real directory path plus the name for a new
// path), and its status when it exists.
struct EventFile {
  std::string path;
  bool exists = false;
  struct stat status {};
};

// The remote end of a network flow.
struct NetworkFlowInfo {
  int family = 0;  // AF_INET or AF_INET6
  std::string address;
  std::uint16_t port = 0;
  int socketType = 0;
  int protocol = 0;
  bool inbound = false;  // an accepted connection: the remote end is its peer
  // False for a socket the network rules cannot express (raw, packet, other families): it is
  // refused whatever the policy says, and heard only for the record.
  bool expressible = true;
  // Set where the call may not wait for the network filter: the judge then allows only on a
  // verdict it keeps for the flow, and its no means only that it keeps none (the call is judged
  // again where it may wait).
  bool keptVerdictOnly = false;
};

// Open flags as the daemon reads them: read 1, write 2 (O_TRUNC counts as write).
inline constexpr int kOpenRead = 0x1;
inline constexpr int kOpenWrite = 0x2;

struct SyscallEvent {
  SyscallEventKind kind = SyscallEventKind::Open;
  ProcessSnapshot process;
  EventFile file;                         // the judged file; RENAME and LINK: the source
  EventFile secondFile;                   // RENAME and LINK: the destination
  int openFlags = 0;                      // OPEN
  std::vector<std::string> arguments;     // EXEC
  int signal = 0;                         // SIGNAL, in policy numbering
  std::optional<ProcessSnapshot> target;  // SIGNAL, process access
  std::string text;      // mount point, chroot directory, kext identifier, device class, call name
  NetworkFlowInfo flow;  // NETWORK_FLOW
};

// Decides one event: true allows. Called on a worker thread, concurrently for different
// processes; it must answer promptly and may not call back into the source.
using EventJudge = std::function<bool(const SyscallEvent&)>;

// Fork, exec and exit of the processes of a session, after the fact.
struct ProcessNotice {
  enum class Kind : std::uint8_t { Fork, Exec, Exit };
  Kind kind = Kind::Fork;
  ProcessToken token{};  // the acting process (fork: the parent; exit: as last known)
  pid_t pid = 0;
  pid_t ppid = 0;
  ProcessToken childToken{};   // FORK
  pid_t childPid = 0;          // FORK
  std::string path;            // EXEC: the new program
  std::uint64_t listener = 0;  // the session listener whose tree the process belongs to
};

using NoticeSink = std::function<void(const ProcessNotice&)>;

}  // namespace tarn::platform
