#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "es/linux/UniqueFd.h"

namespace tarn::platform {

struct ProcessSnapshot;
class ProcessFiles;

// A directory and a name in it, for calls that create, remove or rename a name.
struct ParentAndName {
  UniqueFd parent;             // O_PATH directory
  std::string parentPath;      // empty when unknown
  std::string name;            // never empty, ".", ".." or containing '/'
  bool trailingSlash = false;  // the path went on with '/': it names a directory or nothing
  std::string path() const;    // empty when unknown, never the name at the root

  // `name` of the directory `parent` is open on; `whole` is the path as given, `trimmed` the
  // same without its trailing slashes. The directory's path is asked of the kernel unless
  // known (`parentPath`).
  static ParentAndName of(UniqueFd parent, std::string_view name, std::string_view trimmed,
                          std::string_view whole, std::string parentPath = {});
};

// An absolute path with no ".." in it, written as the kernel names the file it leads to when no
// symbolic link is passed on the way: ".", repeated and trailing slashes dropped. Absent for
// any other path.
std::optional<std::string> plainAbsolutePath(std::string_view path);

// Directories whose paths were seen to pass a symbolic link (a merged /lib, a project's link):
// the lookup of a name in one goes straight to the walk that follows links. A hint and nothing
// more: a wrong or lost one costs one lookup more, never another answer.
class LinkedDirectories {
 public:
  bool has(std::string_view directory) const noexcept;
  void add(std::string_view directory) noexcept;

 private:
  static std::uint64_t key(std::string_view directory) noexcept;
  std::array<std::atomic<std::uint64_t>, 4096> slots_{};
};

// What the last name of a path is, as the kernel sorts it before it looks anything up: a name,
// "." or ".." (trailing slashes aside), or none (the root).
enum class LastName { Normal, Dot, DotDot, Root };
LastName lastNameOf(std::string_view path);

// Where a path's lookup starts: a descriptor of the call's own, or the working directory kept
// for the process, shared with the call while it runs rather than copied. Empty: the process's
// root, where an absolute path starts.
class LookupBase {
 public:
  LookupBase() = default;
  // Implicit: every descriptor of the call's own is a base as it is.
  LookupBase(UniqueFd own) noexcept : own_(std::move(own)) {}
  explicit LookupBase(std::shared_ptr<const UniqueFd> kept) noexcept : kept_(std::move(kept)) {}

  int get() const noexcept { return kept_ ? kept_->get() : own_.get(); }
  // A descriptor of the caller's own: the one held, else a copy of the kept one.
  tl::expected<UniqueFd, int> take();

 private:
  UniqueFd own_;
  std::shared_ptr<const UniqueFd> kept_;
};

// Resolves path arguments the way the calling process would see them: relative to its cwd or a
// directory fd of its own, from its root, with /proc/self and /proc/thread-self meaning the
// process and thread themselves. Bases are opened with the daemon's rights (the process's
// /proc entries); lookups then run with whatever identity the calling thread has, normally the
// process's own (CredentialScope).
class ProcessView {
 public:
  ProcessView(pid_t pid, pid_t tid) noexcept : pid_(pid), tid_(tid) {}

  // Opens the process's root once, with the daemon's rights, for every later lookup.
  void openRoot();
  // Or takes one opened already, which outlives the view.
  void useRoot(int root) noexcept { sharedRoot_ = root; }
  // The calling thread's /proc directory, opened already and outliving the view: its cwd and
  // fds are then reached from there rather than by a walk from /proc.
  void useThreadDirectory(int directory) noexcept { threadDirectory_ = directory; }
  // A pidfd of the calling thread, outliving the view: a dirfd is then copied from the thread's
  // descriptor table (the very open file), not opened anew through its /proc link.
  void useThreadPidfd(int pidfd) noexcept { threadPidfd_ = pidfd; }
  // The calling thread's kept files, outliving the view: its working directory is then taken
  // from them (ProcessFiles::workingDirectory, with `stamp`).
  void useKeptWorkingDirectory(const ProcessFiles* files, std::uint64_t stamp) noexcept {
    cwdFiles_ = files;
    cwdStamp_ = stamp;
  }

  // The starting directory of a path argument: the thread's cwd (AT_FDCWD) or the process's
  // dirfd, opened before switching identity. An absolute path starts at the root, which the
  // view holds: its base is an empty fd.
  tl::expected<LookupBase, int> base(int dirfd, std::string_view path) const;

  // An O_PATH fd of what path names (its last symbolic link followed when followLast). An
  // empty path names the base itself. `status`, when given, receives the file's status.
  tl::expected<UniqueFd, int> lookup(int baseFd, std::string_view path, bool followLast,
                                     struct stat* status = nullptr) const;

  // As lookup, but run by the kernel under the process's credentials (openAsProcess) without
  // the thread taking them. EAGAIN when it cannot be done so: take the process's identity
  // (CredentialScope) and call lookup. With `linkFree`, a plain absolute path is first looked
  // up passing no symbolic link; where that finds the file, `linkFree` receives its path
  // (plainAbsolutePath), which then needs no asking the kernel for.
  tl::expected<UniqueFd, int> lookupAs(const ProcessSnapshot& process, int baseFd,
                                       const std::string& path, bool followLast,
                                       struct stat* status = nullptr,
                                       std::string* linkFree = nullptr) const;

  // The directory that holds the last component, and that component. A path whose last name is
  // not a plain one (lastNameOf) fails with what walking it fails with, else EINVAL (EBUSY for
  // the root): the kernel walks the directories before it looks at the last name.
  tl::expected<ParentAndName, int> lookupParent(int baseFd, std::string_view path) const;

  // A duplicate of one of the process's own fds: the very open file where copiesOpenFiles(),
  // else an O_PATH open of its /proc link.
  tl::expected<UniqueFd, int> processFd(int fd) const;
  // Whether the process's descriptors are copied (through the thread's kept pidfd), not opened
  // anew: a copy then shows how the process opened its file.
  bool copiesOpenFiles() const noexcept { return threadPidfd_ >= 0; }
  // What one of the calling thread's fds names, as its /proc link tells (empty when it has no
  // such fd), and the status of that file when `status` is given (false when there is none).
  std::string fdLink(int fd) const;
  bool fdStatus(int fd, struct stat* status) const;

  // Asked before a lookup follows a /proc magic link (fd/…, cwd, root, exe, map_files/…) of
  // another process: the kernel leads such a link to the very object that process holds, so
  // following it is access to that process, as ptrace is. `owner` is the process the link
  // belongs to; false fails the lookup with EPERM. Without a gate no such link is followed.
  using ProcessGate = std::function<bool(pid_t owner)>;
  void setProcessGate(ProcessGate gate) { processGate_ = std::move(gate); }
  // The hints lookupAs keeps and reads; none by default. They outlive the view.
  void useLinkHints(LinkedDirectories* hints) noexcept { linkHints_ = hints; }

 private:
  tl::expected<UniqueFd, int> walk(int baseFd, std::string_view path, bool followLast) const;
  tl::expected<UniqueFd, int> copyOfOpenFile(int fd) const;

  tl::expected<UniqueFd, int> root() const;
  std::pair<int, std::string> procName(std::string_view name) const;
  // Whether a magic link in the procfs directory `dirFd` may be followed.
  bool mayFollowMagicLink(int dirFd) const;

  pid_t pid_;
  pid_t tid_;
  UniqueFd root_;
  int sharedRoot_ = -1;
  int threadDirectory_ = -1;
  int threadPidfd_ = -1;
  const ProcessFiles* cwdFiles_ = nullptr;
  std::uint64_t cwdStamp_ = 0;
  ProcessGate processGate_;
  LinkedDirectories* linkHints_ = nullptr;
};

// The path the kernel gives for one of our fds (its real path), empty when unknown. A directory
// whose path is longer than the kernel names is walked up to one it names.
std::string fdPath(int fd);

// Opens anew, as open(2) through /proc/self/fd/<fd> would, the file that our descriptor `fd`
// names: a descriptor, or -1 with errno.
int openAgain(int fd, int flags, mode_t mode = 0);

// Whether st lies on procfs (where /proc/self would resolve to the daemon).
bool onProcfs(const struct stat& st) noexcept;

// Joins a directory path and a name without doubling the slash.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace tarn::platform
