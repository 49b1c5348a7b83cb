#pragma once

// Paths that a session's file operations must not reach whatever its policy says: what lies in a
// ".tarn" directory (which the session policy keeps read-only) when it would be moved as part of
// a directory, the files through which procfs hands out another process's memory, environment
// and open files, and the sockets of the installation's other services.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarn::daemon {

// ".tarn" under an ASCII-only case-insensitive comparison, as the session policy compares it.
bool isTarnName(std::string_view name) noexcept;

struct NothingProtected {};
struct ProtectedFound {
  std::string path;  // the first protected path met
};
struct ScanIncomplete {
  std::string reason;  // the tree is too large or could not be read
};
using ProtectedScan = std::variant<NothingProtected, ProtectedFound, ScanIncomplete>;

inline constexpr std::size_t kProtectedScanLimit = 200'000;

// Looks through the tree below `directory` (not following symbolic links) for an entry named
// ".tarn", visiting at most `entryLimit` entries, nearest first.
ProtectedScan findProtectedBeneath(const std::string& directory,
                                   std::size_t entryLimit = kProtectedScanLimit);

// The process whose memory, environment, open files, working or root directory a path under
// /proc reaches ("/proc/<pid>/mem", ".../environ", ".../fd/…", ".../fdinfo/…", ".../cwd",
// ".../root", ".../map_files/…", also through "task/<tid>/"), or nothing for any other path.
// "/proc/self" never reaches here: the event source names the process's own pid.
std::optional<pid_t> procfsProcessTarget(std::string_view path) noexcept;

// The thread-group id of a thread id, from procfs; nothing when the thread is gone.
std::optional<pid_t> threadGroupOf(pid_t tid);

// Whether a file is the socket of one of this installation's services other than the daemon's
// own. The event source makes a session process's connect itself, so such a service would take
// the process for the daemon: the connect is refused whatever the policy says.
bool isOtherServiceSocket(const struct stat& file);

}  // namespace tarn::daemon
