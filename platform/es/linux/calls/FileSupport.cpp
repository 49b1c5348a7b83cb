/*
 * Turns the descriptors and paths of a process's file call into the files and names an event
 * reports, and finds them with that process's rights. Lookups first ask the kernel to resolve as
 * the process, and fall back to taking its identity on the calling thread. The fallback fills an
 * optional scope owned by the caller, which may still be empty after a successful lookup, so
 * takeIdentity must run before the action itself.
 */
#include "es/linux/calls/FileSupport.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace tarn::platform::calls {

std::string magic(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

EventFile fileOf(int fd) {
  EventFile f;
  f.path = fdPath(fd);
  f.exists = fstat(fd, &f.status) == 0;
  return f;
}

EventFile fileOf(int fd, const struct stat& status) {
  EventFile f;
  f.path = fdPath(fd);
  f.status = status;
  f.exists = true;
  return f;
}

EventFile fileAt(std::string path, const struct stat& status) {
  EventFile f;
  f.path = std::move(path);
  f.status = status;
  f.exists = true;
  return f;
}

EventFile fileFound(int fd, const struct stat& status, std::string linkFree) {
  return linkFree.empty() ? fileOf(fd, status) : fileAt(std::move(linkFree), status);
}

EventFile nameIn(const ParentAndName& pn) {
  EventFile f;
  f.path = pn.path();
  // Not following the last link makes the event describe a symlink itself, and a dangling one
  // still counts as existing.
  f.exists = fstatat(pn.parent.get(), pn.name.c_str(), &f.status, AT_SYMLINK_NOFOLLOW) == 0;
  return f;
}

std::string deepFilePath(const Call& c, int base, const std::string& path, const struct stat& st) {
  auto pn = c.view.lookupParent(base, path);
  if (!pn) return {};
  struct stat named {};
  // The name is compared by device and inode without following it, so a symlink to the file, or a
  // name replaced since the lookup, gives no match and an empty path.
  if (fstatat(pn->parent.get(), pn->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
    return {};
  }
  return pn->path();
}

// Why a name cannot be acted on when it was not found: missing, or its directory not searchable
// by the process (EACCES, as the kernel's own lookup says).
int missingNameError(const ParentAndName& pn) {
  struct stat st {};
  // If the name has appeared since the caller missed it, errno holds nothing useful, so the
  // earlier miss is reported as ENOENT.
  return fstatat(pn.parent.get(), pn.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? ENOENT : errno;
}

std::optional<ParentAndName> searchableParentAs(const Call& c, int base, std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string directory(slash == std::string_view::npos ? std::string_view{}
                                                        : p.substr(0, slash + 1));
  // For "a/b//" the name is "b" and the directory "a/."; for "b" it is "."; for "/b" it is "/.".
  directory += '.';
  struct stat st {};
  std::string directoryPath;  // when found passing no link
  auto parent = c.view.lookupAs(c.process, base, directory, true, &st, &directoryPath);
  if (!parent || !S_ISDIR(st.st_mode)) return std::nullopt;
  return ParentAndName::of(std::move(*parent), name, p, path, std::move(directoryPath));
}

tl::expected<ParentAndName, int> parentForChange(Call& c, int base, std::string_view path,
                                                 std::optional<CredentialScope>& scope,
                                                 CredentialScope::Creates creates) {
  if (!actingForProcess()) {
    // The reason for a failure is dropped here; the lookup below runs again with the identity
    // taken and supplies the errno.
    if (auto found = searchableParentAs(c, base, path)) return std::move(*found);
  }
  if (const int error = takeIdentity(c, scope, creates)) return tl::unexpected(error);
  return c.view.lookupParent(base, path);
}

tl::expected<UniqueFd, int> lookupForCall(const Call& c, int base, const std::string& path,
                                          bool followLast, std::optional<CredentialScope>& scope,
                                          struct stat* status, std::string* linkFree) {
  if (!actingForProcess()) {
    auto found = c.view.lookupAs(c.process, base, path, followLast, status, linkFree);
    // Only EAGAIN leads to the second attempt; another error is the call's final answer.
    if (found || found.error() != EAGAIN) return found;
    if (const int error = takeIdentity(c, scope, CredentialScope::Creates::Nothing)) {
      return tl::unexpected(error);
    }
  }
  // `linkFree` is not filled on this route, so fileFound names the file from its descriptor.
  return c.view.lookup(base, path, followLast, status);
}

tl::expected<UniqueFd, int> lookupForCall(const Call& c, int base, const std::string& path,
                                          bool followLast, struct stat* status,
                                          std::string* linkFree) {
  std::optional<CredentialScope> scope;
  return lookupForCall(c, base, path, followLast, scope, status, linkFree);
}

int takeIdentity(const Call& c, std::optional<CredentialScope>& scope,
                 CredentialScope::Creates creates) {
  // A scope already filled is kept, so a repeated call ignores its `creates` and returns the first
  // switch's result.
  if (!scope) scope.emplace(c.process, creates);
  return scope->error();
}

tl::expected<std::pair<std::string, LookupBase>, int> pathAndBase(Call& c, PathArg p) {
  auto path = c.stringAt(p.address, kPathMax);
  if (!path) return tl::unexpected(path.error());
  // Callers that accept an empty path must handle it themselves, as onExisting does.
  if (path->empty()) return tl::unexpected(ENOENT);
  auto base = c.view.base(p.dirfd, *path);
  if (!base) return tl::unexpected(base.error());
  return std::pair{std::move(*path), std::move(*base)};
}

}  // namespace tarn::platform::calls
