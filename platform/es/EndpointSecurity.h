#pragma once

// The daemon's event source: a small interface of our own in the shape the daemon's handlers
// read. On Linux the authorisation events come from seccomp user notification and the process
// notifications from the proc connector (see the Linux back end); tests drive the same interface
// through FakeEventSource.
//
// Contract every source keeps:
// - A client delivers each message of a subscribed event type once to its handler. The handler
//   may run on several of the source's threads at once; a message stays valid only for the
//   duration of the handler call (and of any respond call made from it).
// - Every AUTH message must be answered exactly once through es_respond_auth_result, or through
//   es_respond_flags_result for ES_EVENT_TYPE_AUTH_OPEN. An unanswered message holds its process.
// - Signal numbers are those of the original platform's numbering (SIGTERM 15, SIGKILL 9,
//   SIGUSR1 30, ...); the Linux source translates native numbers before delivery.
// - The AUTH events of a muted process are not delivered; notifications are never muted.

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarn::platform::es {

// Eight 32-bit words: login uid, euid, egid, ruid, rgid, pid (index 5), and the process's start
// time (clock ticks since boot) split low word / high word over indexes 6 and 7, so a reused pid
// gives a new token. Exec does not change a process's token on Linux.
struct audit_token_t {
  std::array<std::uint32_t, 8> val{};
  bool operator==(const audit_token_t&) const = default;
};

inline constexpr std::size_t kAuditTokenPidIndex = 5;

pid_t audit_token_to_pid(const audit_token_t& token) noexcept;

struct AuditTokenFields {
  std::uint32_t auid = 0;
  std::uint32_t euid = 0;
  std::uint32_t egid = 0;
  std::uint32_t ruid = 0;
  std::uint32_t rgid = 0;
  pid_t pid = 0;
  std::uint64_t startTime = 0;
};
audit_token_t makeAuditToken(const AuditTokenFields& fields) noexcept;

// Event types. The numeric values are this interface's own.
enum es_event_type_t : std::uint32_t {
  ES_EVENT_TYPE_AUTH_OPEN = 0,
  ES_EVENT_TYPE_AUTH_CREATE,
  ES_EVENT_TYPE_AUTH_UNLINK,
  ES_EVENT_TYPE_AUTH_RENAME,
  ES_EVENT_TYPE_AUTH_TRUNCATE,
  ES_EVENT_TYPE_AUTH_SETATTRLIST,
  ES_EVENT_TYPE_AUTH_SETEXTATTR,
  ES_EVENT_TYPE_AUTH_DELETEEXTATTR,
  ES_EVENT_TYPE_AUTH_SETMODE,
  ES_EVENT_TYPE_AUTH_SETOWNER,
  ES_EVENT_TYPE_AUTH_SETFLAGS,
  ES_EVENT_TYPE_AUTH_SETACL,
  ES_EVENT_TYPE_AUTH_UTIMES,
  ES_EVENT_TYPE_AUTH_MMAP,
  ES_EVENT_TYPE_AUTH_READDIR,
  ES_EVENT_TYPE_AUTH_GETATTRLIST,
  ES_EVENT_TYPE_AUTH_GETEXTATTR,
  ES_EVENT_TYPE_AUTH_LISTEXTATTR,
  ES_EVENT_TYPE_AUTH_SEARCHFS,
  ES_EVENT_TYPE_AUTH_FSGETPATH,
  ES_EVENT_TYPE_AUTH_LINK,
  ES_EVENT_TYPE_AUTH_CLONE,
  ES_EVENT_TYPE_AUTH_EXCHANGEDATA,
  ES_EVENT_TYPE_AUTH_COPYFILE,
  ES_EVENT_TYPE_AUTH_FILE_PROVIDER_MATERIALIZE,
  ES_EVENT_TYPE_AUTH_FILE_PROVIDER_UPDATE,
  ES_EVENT_TYPE_AUTH_EXEC,
  ES_EVENT_TYPE_AUTH_SIGNAL,
  ES_EVENT_TYPE_AUTH_PROC_CHECK,
  ES_EVENT_TYPE_AUTH_GET_TASK,
  ES_EVENT_TYPE_AUTH_GET_TASK_READ,
  ES_EVENT_TYPE_AUTH_PROC_SUSPEND_RESUME,
  ES_EVENT_TYPE_AUTH_MOUNT,
  ES_EVENT_TYPE_AUTH_REMOUNT,
  ES_EVENT_TYPE_AUTH_KEXTLOAD,
  ES_EVENT_TYPE_AUTH_SETTIME,
  ES_EVENT_TYPE_AUTH_CHROOT,
  ES_EVENT_TYPE_AUTH_UIPC_BIND,
  ES_EVENT_TYPE_AUTH_UIPC_CONNECT,
  ES_EVENT_TYPE_AUTH_IOKIT_OPEN,
  // Linux only: a kernel interface no session uses (the keyring, file-access notification).
  ES_EVENT_TYPE_AUTH_KERNEL_INTERFACE,
  ES_EVENT_TYPE_NOTIFY_FORK,
  ES_EVENT_TYPE_NOTIFY_EXEC,
  ES_EVENT_TYPE_NOTIFY_EXIT,
  ES_EVENT_TYPE_LAST
};

enum es_action_type_t : std::uint32_t { ES_ACTION_TYPE_AUTH = 0, ES_ACTION_TYPE_NOTIFY = 1 };
enum es_auth_result_t : std::uint32_t { ES_AUTH_RESULT_ALLOW = 0, ES_AUTH_RESULT_DENY = 1 };
enum es_return_t : std::uint32_t { ES_RETURN_SUCCESS = 0, ES_RETURN_ERROR = 1 };

enum es_respond_result_t : std::uint32_t {
  ES_RESPOND_RESULT_SUCCESS = 0,
  ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT,
  ES_RESPOND_RESULT_ERR_INTERNAL,
  ES_RESPOND_RESULT_NOT_FOUND,  // the message's process is gone
  ES_RESPOND_RESULT_ERR_DUPLICATE_RESPONSE,
  ES_RESPOND_RESULT_ERR_EVENT_TYPE,  // flags answer for a non-OPEN event, or the reverse
};

enum es_new_client_result_t : std::int32_t {
  ES_NEW_CLIENT_RESULT_SUCCESS = 0,
  ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT,
  ES_NEW_CLIENT_RESULT_ERR_INTERNAL,
  ES_NEW_CLIENT_RESULT_ERR_NOT_ENTITLED,
  ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED,
  ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED,
  ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS,
};

// Open flags of an AUTH_OPEN (access mode, O_TRUNC counting as write).
inline constexpr std::int32_t FREAD = 1;
inline constexpr std::int32_t FWRITE = 2;

// A borrowed byte string; valid while the message it came from is.
struct es_string_token_t {
  std::size_t length = 0;
  const char* data = nullptr;
};

// A file as an event names it. An empty path means the source could not read it. `stat` holds at
// least the file type bits of st_mode (lstat of the path, so a symbolic link shows S_IFLNK).
struct es_file_t {
  std::string path;
  bool path_truncated = false;
  struct stat stat {};
};

struct es_process_t {
  audit_token_t audit_token;
  pid_t ppid = 0;
  es_file_t executable;
};

enum es_destination_type_t : std::uint32_t {
  ES_DESTINATION_TYPE_EXISTING_FILE = 0,
  ES_DESTINATION_TYPE_NEW_PATH = 1,
};

struct es_destination_t {
  es_file_t existing_file;  // ES_DESTINATION_TYPE_EXISTING_FILE
  struct {
    es_file_t dir;
    std::string filename;
  } new_path;  // ES_DESTINATION_TYPE_NEW_PATH
};

// Event payloads, one type per shape. The event type says which one a message carries; a
// handler that meets another shape treats the fields as absent.
struct es_event_open_t {
  es_file_t file;
  std::int32_t fflag = 0;  // FREAD / FWRITE
};
struct es_event_create_t {
  es_destination_type_t destination_type = ES_DESTINATION_TYPE_NEW_PATH;
  es_destination_t destination;
};
struct es_event_rename_t {
  es_file_t source;
  es_destination_type_t destination_type = ES_DESTINATION_TYPE_NEW_PATH;
  es_destination_t destination;
};
// The events that name one file: UNLINK, TRUNCATE, SETATTRLIST, SETEXTATTR, DELETEEXTATTR,
// SETMODE, SETOWNER, SETFLAGS, SETACL, UTIMES, MMAP, READDIR, GETATTRLIST, GETEXTATTR,
// LISTEXTATTR, SEARCHFS, FSGETPATH, FILE_PROVIDER_UPDATE, CHROOT and UIPC_CONNECT.
struct es_event_file_t {
  es_file_t target;
};
// LINK, CLONE and COPYFILE: the source and the new name in a directory.
struct es_event_link_t {
  es_file_t source;
  es_file_t target_dir;
  std::string target_name;
};
struct es_event_exchangedata_t {
  es_file_t file1;
  es_file_t file2;
};
struct es_event_file_provider_materialize_t {
  es_file_t source;
  es_file_t target;
};
struct es_event_exec_t {
  es_process_t target;            // the new image
  std::vector<std::string> args;  // read through es_exec_arg_count / es_exec_arg
};
struct es_event_signal_t {
  std::int32_t sig = 0;
  es_process_t target;
};
// PROC_CHECK, GET_TASK, GET_TASK_READ and PROC_SUSPEND_RESUME.
struct es_event_proc_target_t {
  std::optional<es_process_t> target;
};
struct es_statfs_t {
  std::string f_mntonname;
};
// MOUNT and REMOUNT.
struct es_event_mount_t {
  es_statfs_t statfs;
};
struct es_event_kextload_t {
  std::string identifier;
};
struct es_event_settime_t {};
struct es_event_uipc_bind_t {
  es_file_t dir;
  std::string filename;
};
struct es_event_iokit_open_t {
  std::string user_client_class;
};
// KERNEL_INTERFACE: the system call's name.
struct es_event_kernel_interface_t {
  std::string call;
};
struct es_event_fork_t {
  es_process_t child;
};
struct es_event_exit_t {};

using es_events_t =
    std::variant<std::monostate, es_event_open_t, es_event_create_t, es_event_rename_t,
                 es_event_file_t, es_event_link_t, es_event_exchangedata_t,
                 es_event_file_provider_materialize_t, es_event_exec_t, es_event_signal_t,
                 es_event_proc_target_t, es_event_mount_t, es_event_kextload_t, es_event_settime_t,
                 es_event_uipc_bind_t, es_event_iokit_open_t, es_event_kernel_interface_t,
                 es_event_fork_t, es_event_exit_t>;

struct es_message_t {
  std::uint64_t id = 0;  // the source's own handle on the message; the daemon never reads it
  es_action_type_t action_type = ES_ACTION_TYPE_NOTIFY;
  es_event_type_t event_type = ES_EVENT_TYPE_LAST;
  // When the answer is due, in mach_absolute_time units. Linux has no kernel deadline: the
  // source sets the time by which it gives up waiting on the daemon (receipt + its budget).
  std::uint64_t deadline = 0;
  es_process_t process;  // the acting process (for NOTIFY_EXEC: as it was before the exec)
  es_events_t event;
  // Linux: the session listener whose process tree the message comes from. Every process of
  // that tree belongs to the session that handed the listener over, so a message with a
  // listener is never one of a process outside every session. 0: a source without listeners.
  std::uint64_t listener = 0;
};

class es_client_t;
using es_handler_block_t = std::function<void(es_client_t* client, const es_message_t* message)>;

// One client of a source. Created by es_new_client, destroyed by es_delete_client.
class es_client_t {
 public:
  virtual ~es_client_t() = default;
  virtual es_return_t subscribe(std::span<const es_event_type_t> events) = 0;
  virtual es_return_t unsubscribe(std::span<const es_event_type_t> events) = 0;
  virtual es_respond_result_t respondAuthResult(const es_message_t& message,
                                                es_auth_result_t result, bool cache) = 0;
  virtual es_respond_result_t respondFlagsResult(const es_message_t& message,
                                                 std::uint32_t authorizedFlags, bool cache) = 0;
  virtual es_return_t muteProcessEvents(const audit_token_t& token,
                                        std::span<const es_event_type_t> events) = 0;
};

// Where clients come from: the Linux back end or the fake.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual es_new_client_result_t newClient(es_handler_block_t handler,
                                           std::unique_ptr<es_client_t>& client) = 0;
};

// The client calls, in the platform's shape.
es_new_client_result_t es_new_client(EventSource& source, es_client_t** client,
                                     es_handler_block_t handler);
es_return_t es_delete_client(es_client_t* client);
es_return_t es_subscribe(es_client_t* client, const es_event_type_t* events, std::uint32_t count);
es_return_t es_unsubscribe(es_client_t* client, const es_event_type_t* events, std::uint32_t count);
es_respond_result_t es_respond_auth_result(es_client_t* client, const es_message_t* message,
                                           es_auth_result_t result, bool cache);
// AUTH_OPEN only: the requested fflag allows, 0 denies.
es_respond_result_t es_respond_flags_result(es_client_t* client, const es_message_t* message,
                                            std::uint32_t authorized_flags, bool cache);
es_return_t es_mute_process_events(es_client_t* client, const audit_token_t* token,
                                   const es_event_type_t* events, std::size_t count);

std::uint32_t es_exec_arg_count(const es_event_exec_t* event);
// An index at or past the count gives an empty token.
es_string_token_t es_exec_arg(const es_event_exec_t* event, std::uint32_t index);

// Monotonic time for deadlines: nanoseconds of CLOCK_MONOTONIC, so the timebase is 1/1.
struct mach_timebase_info_data_t {
  std::uint32_t numer = 1;
  std::uint32_t denom = 1;
};
std::uint64_t mach_absolute_time() noexcept;
void mach_timebase_info(mach_timebase_info_data_t* info) noexcept;

// Text of a string token or file path as the handlers read it: up to the first NUL, invalid
// UTF-8 replaced with U+FFFD; nullopt when the token is empty or has no data.
std::optional<std::string> stringTokenText(es_string_token_t token);
std::optional<std::string> stringTokenText(std::string_view bytes);

}  // namespace tarn::platform::es
