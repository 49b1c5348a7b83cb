#pragma once

// What the file-call handlers share: the descriptors and names a call acts on, and the judging of
// a call on an existing file.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "es/linux/CallContext.h"
#include "es/linux/CredentialScope.h"

namespace tarn::platform::calls {

using Kind = SyscallEventKind;

inline constexpr std::size_t kPathMax = 4096;

// The daemon's path to its own descriptor `fd`.
std::string magic(int fd);

// The file a descriptor of the daemon names, as an event names it.
EventFile fileOf(int fd);
// The same when the status is known already.
EventFile fileOf(int fd, const struct stat& status);
// A file found at `path`, which names it as the kernel would (plainAbsolutePath).
EventFile fileAt(std::string path, const struct stat& status);
// The file a lookup as the process found: at the path as written when the lookup passed no
// link (`linkFree`, else empty), otherwise where the kernel names the descriptor's file.
EventFile fileFound(int fd, const struct stat& status, std::string linkFree);

// A name in its directory, as an event names it (it need not exist).
EventFile nameIn(const ParentAndName& pn);

// lookupParent's answer for a path whose last name is ".", ".." or none (the root): nothing is
// looked up there, and each call answers with an error of its own.
inline bool isNotAName(int error) { return error == EBUSY || error == EINVAL; }

// The path of the file `path` leads to from `base` (status `st`) when the kernel does not name
// it, its path being longer than PATH_MAX: its directory's path, rebuilt, and its name, where
// that name is the file itself. Empty otherwise: the file is judged as unknown.
std::string deepFilePath(const Call& c, int base, const std::string& path, const struct stat& st);

// Why a name cannot be acted on when it was not found: missing, or its directory not searchable
// by the process (EACCES, as the kernel's own lookup says).
int missingNameError(const ParentAndName& pn);

// The directory holding the last name of `path` (from `base`) and that name, looked up as the
// process without the thread taking its identity (ProcessView::lookupAs), and searchable by it:
// the lookup ends in ".", so a name in it reads the same to the daemon as to the process. Absent
// whenever that is not plain (the lookup failed or needs the identity taken, or the path ends
// in no name): the caller then looks up with the process's identity, as for any other path.
std::optional<ParentAndName> searchableParentAs(const Call& c, int base, std::string_view path);

// The directory and name a change of a name acts on. Looked up as the process without taking
// its identity where searchableParentAs can (unless the thread acts as the process already);
// otherwise `scope` is given the process's identity and the lookup runs with it (lookupParent's
// errors). Either way, `takeIdentity` then makes sure the thread acts as the process for the
// change itself, after the decision.
tl::expected<ParentAndName, int> parentForChange(Call& c, int base, std::string_view path,
                                                 std::optional<CredentialScope>& scope,
                                                 CredentialScope::Creates creates);
// What `path` names from `base` (ProcessView::lookup's file and errors), looked up the same way:
// by the kernel as the process where it can (ProcessView::lookupAs, which fills `linkFree` when
// it finds the file passing no link), else with `scope` given the process's identity, unless the
// thread acts as the process already.
tl::expected<UniqueFd, int> lookupForCall(const Call& c, int base, const std::string& path,
                                          bool followLast, std::optional<CredentialScope>& scope,
                                          struct stat* status, std::string* linkFree);
// The same for a lookup the thread acts on no further: an identity taken for it is given back
// once it is done.
tl::expected<UniqueFd, int> lookupForCall(const Call& c, int base, const std::string& path,
                                          bool followLast, struct stat* status,
                                          std::string* linkFree);
// 0 once `scope` holds the process's identity, else the errno of the switch.
int takeIdentity(const Call& c, std::optional<CredentialScope>& scope,
                 CredentialScope::Creates creates);

// A path argument: where it starts and where it lies in the process's memory.
struct PathArg {
  int dirfd;
  std::uint64_t address;
};

// The path, read once, and its base opened with the daemon's rights.
tl::expected<std::pair<std::string, LookupBase>, int> pathAndBase(Call& c, PathArg p);

// Where a call acts: the followed file (an O_PATH fd, reached again through its /proc link),
// or, for the no-follow forms, the name in its directory.
struct Target {
  UniqueFd file;                      // followed forms
  std::optional<ParentAndName> name;  // no-follow forms
  EventFile event;
  // A path and *at flags for calls that take (dirfd, path, flags).
  int dirfd() const { return name ? name->parent.get() : AT_FDCWD; }
  std::string path() const { return name ? name->name : magic(file.get()); }
  int atFlags() const { return name ? AT_SYMLINK_NOFOLLOW : 0; }
  // The same for calls whose AT_EMPTY_PATH looks the empty path up as any other (fchmodat2,
  // fchownat, utimensat): the followed file is then reached with no walk through /proc.
  int emptyPathDirfd() const { return name ? name->parent.get() : file.get(); }
  const char* emptyPathPath() const { return name ? name->name.c_str() : ""; }
  int emptyPathFlags() const { return name ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH; }
};

struct TargetSpec {
  int dirfd = AT_FDCWD;
  std::optional<std::uint64_t> path;  // absent: dirfd is the process's fd
  bool follow = true;
  bool emptyPath = false;  // AT_EMPTY_PATH: an empty path names dirfd itself
};

// Judges the file a call acts on and runs the action on it, with the process's credentials.
// The path is read once; the base is opened with the daemon's rights (the process's own /proc
// entries), the lookup with the process's: by the kernel as the process where it can, else with
// the thread taking the process's identity. The thread acts as the process for the action, and
// takes its identity no earlier than the lookup needs it, so that the judge never has to hand
// the daemon's back and forth.
template <typename Action>
Answer onExisting(Call& c, const TargetSpec& spec, Kind kind, Action&& action) {
  std::string path;
  bool useFd = !spec.path;
  if (spec.path) {
    auto p = c.stringAt(*spec.path, kPathMax);
    if (!p) return Answer::fail(p.error());
    path = std::move(*p);
    if (path.empty() && !spec.emptyPath) return Answer::fail(ENOENT);
    useFd = path.empty();
  }
  auto base = useFd ? tl::expected<LookupBase, int>(c.view.processFd(spec.dirfd))
                    : c.view.base(spec.dirfd, path);
  // A copy of the process's descriptor taken through its kept pidfd shows it alive; a failure
  // may come from a process that is gone, whose identity the call was given.
  if (!c.proveIdentity(base && useFd && c.view.copiesOpenFiles())) return Answer::fail(ESRCH);
  if (!base) return Answer::fail(base.error());
  // A call on the descriptor itself (not an empty path from it) needs more than an O_PATH one.
  if (!spec.path && c.view.copiesOpenFiles() && (fcntl(base->get(), F_GETFL) & O_PATH) != 0) {
    return Answer::fail(EBADF);
  }
  std::optional<CredentialScope> scope;
  const auto acting = [&] { return takeIdentity(c, scope, CredentialScope::Creates::Nothing); };
  Target t;
  // "name/" follows a link even where the call would not: it names the directory.
  if (!useFd && !spec.follow && path.back() != '/') {
    auto pn = parentForChange(c, base->get(), path, scope, CredentialScope::Creates::Nothing);
    if (pn) {
      t.event = nameIn(*pn);
      if (!t.event.exists) return Answer::fail(missingNameError(*pn));
      t.name = std::move(*pn);
    } else if (!isNotAName(pn.error())) {
      return Answer::fail(pn.error());
    }
    // "/" or a path ending in "." names a directory, which no link can be: follow it.
  }
  if (!t.name) {
    tl::expected<UniqueFd, int> fd = tl::unexpected(EAGAIN);
    if (useFd) {
      fd = base->take();
      if (fd) t.event = fileOf(fd->get());
    } else {
      struct stat st {};
      std::string linkFree;  // when the lookup passed no link: the path as written
      fd = lookupForCall(c, base->get(), path, true, scope, &st, &linkFree);
      if (fd) t.event = fileFound(fd->get(), st, std::move(linkFree));
    }
    if (!fd) return Answer::fail(fd.error());
    if (t.event.path.empty() && t.event.exists && !useFd) {
      if (const int error = acting()) return Answer::fail(error);
      t.event.path = deepFilePath(c, base->get(), path, t.event.status);
    }
    t.file = std::move(*fd);
  }
  SyscallEvent e = c.event(kind);
  e.file = t.event;
  if (!c.decide(e)) return Answer::deny();
  if (const int error = acting()) return Answer::fail(error);
  return action(t);
}

}  // namespace tarn::platform::calls
