// Names: creating, removing, renaming and linking, each judged on the directory and name it
// reaches and performed by the daemon there with the process's credentials.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>  // RENAME_EXCHANGE
#include <optional>
#include <string_view>

#include "es/linux/calls/FileSupport.h"
#include "es/linux/calls/Handlers.h"

namespace tarn::platform::calls {
namespace {

enum class MakeKind { Directory, Node, Symlink };

// What rmdir answers for such a path; unlink answers EISDIR.
int removeDirectoryError(std::string_view path) {
  switch (lastNameOf(path)) {
    case LastName::Dot:
      return EINVAL;
    case LastName::DotDot:
      return ENOTEMPTY;
    default:
      return EBUSY;
  }
}

Answer makeCall(Call& c, PathArg p, MakeKind kind, mode_t mode, dev_t dev,
                std::uint64_t linkTarget) {
  std::string target;
  if (kind == MakeKind::Symlink) {
    auto t = c.stringAt(linkTarget, kPathMax);
    if (!t) return Answer::fail(t.error());
    target = std::move(*t);
  }
  auto pb = pathAndBase(c, p);
  if (!pb) return Answer::fail(pb.error());
  std::optional<CredentialScope> scope;
  auto pn = parentForChange(c, pb->second.get(), pb->first, scope, CredentialScope::Creates::Files);
  if (!pn && scope && scope->error()) return Answer::fail(pn.error());
  if (!pn) return Answer::fail(isNotAName(pn.error()) ? EEXIST : pn.error());
  SyscallEvent e = c.event(Kind::Create);
  e.file = nameIn(*pn);
  // A name that exists is the kernel's EEXIST before any permission matters: nothing can be
  // created, so nothing is judged (nor followed, where it is a link).
  if (e.file.exists) return Answer::fail(EEXIST);
  // Only a directory is made at a name written with a trailing '/'.
  if (pn->trailingSlash && kind != MakeKind::Directory) return Answer::fail(ENOENT);
  if (!c.decide(e)) return Answer::deny();
  if (const int error = takeIdentity(c, scope, CredentialScope::Creates::Files))
    return Answer::fail(error);
  return Answer::fromCall(
      kind == MakeKind::Directory ? mkdirat(pn->parent.get(), pn->name.c_str(), mode)
      : kind == MakeKind::Node    ? mknodat(pn->parent.get(), pn->name.c_str(), mode, dev)
                                  : symlinkat(target.c_str(), pn->parent.get(), pn->name.c_str()));
}

Answer unlinkCall(Call& c, PathArg p, int flags) {
  auto pb = pathAndBase(c, p);
  if (!pb) return Answer::fail(pb.error());
  std::optional<CredentialScope> scope;
  auto pn =
      parentForChange(c, pb->second.get(), pb->first, scope, CredentialScope::Creates::Nothing);
  if (!pn && scope && scope->error()) return Answer::fail(pn.error());
  if (!pn && isNotAName(pn.error())) {
    return Answer::fail((flags & AT_REMOVEDIR) ? removeDirectoryError(pb->first) : EISDIR);
  }
  if (!pn) return Answer::fail(pn.error());
  SyscallEvent e = c.event(Kind::Unlink);
  e.file = nameIn(*pn);
  if (!e.file.exists) return Answer::fail(missingNameError(*pn));
  // "name/" names a directory, which unlink does not remove.
  if (pn->trailingSlash && !(flags & AT_REMOVEDIR)) {
    return Answer::fail(S_ISDIR(e.file.status.st_mode) ? EISDIR : ENOTDIR);
  }
  if (!c.decide(e)) return Answer::deny();
  if (const int error = takeIdentity(c, scope, CredentialScope::Creates::Nothing))
    return Answer::fail(error);
  return Answer::fromCall(unlinkat(pn->parent.get(), pn->name.c_str(), flags));
}

Answer renameCall(Call& c, PathArg from, PathArg to, unsigned flags) {
  auto src = pathAndBase(c, from);
  if (!src) return Answer::fail(src.error());
  auto dst = pathAndBase(c, to);
  if (!dst) return Answer::fail(dst.error());
  // Both directories are walked before either last name is looked at, as the process; its
  // identity is taken for the walks only where the kernel cannot walk as it, and for the
  // rename itself after the decision.
  std::optional<CredentialScope> scope;
  const auto nothing = CredentialScope::Creates::Nothing;
  auto a = parentForChange(c, src->second.get(), src->first, scope, nothing);
  if (!a && scope && scope->error()) return Answer::fail(a.error());
  if (!a && !isNotAName(a.error())) return Answer::fail(a.error());
  auto b = parentForChange(c, dst->second.get(), dst->first, scope, nothing);
  if (!b && scope && scope->error()) return Answer::fail(b.error());
  if (!b && !isNotAName(b.error())) return Answer::fail(b.error());
  if (!a) return Answer::fail(EBUSY);
  if (!b) return Answer::fail((flags & RENAME_NOREPLACE) ? EEXIST : EBUSY);
  SyscallEvent e = c.event(Kind::Rename);
  e.file = nameIn(*a);
  e.secondFile = nameIn(*b);
  if (!e.file.exists) return Answer::fail(missingNameError(*a));
  // A name written with a trailing '/' must be a directory (the destination's only when it
  // exists, as with an exchange).
  const auto notDir = [](const EventFile& f) { return !S_ISDIR(f.status.st_mode); };
  if (notDir(e.file) && (a->trailingSlash || (b->trailingSlash && !(flags & RENAME_EXCHANGE)))) {
    return Answer::fail(ENOTDIR);
  }
  if ((flags & RENAME_EXCHANGE) && b->trailingSlash && e.secondFile.exists &&
      notDir(e.secondFile)) {
    return Answer::fail(ENOTDIR);
  }
  if (!c.decide(e)) return Answer::deny();
  if (c.readFloor != nullptr) {
    c.readFloor->beforeMove(e.file.path);
    if (flags & RENAME_EXCHANGE) c.readFloor->beforeMove(e.secondFile.path);
  }
  if (const int error = takeIdentity(c, scope, nothing)) return Answer::fail(error);
  return Answer::fromCall(syscall(SYS_renameat2, a->parent.get(), a->name.c_str(), b->parent.get(),
                                  b->name.c_str(), flags));
}

Answer linkCall(Call& c, PathArg from, PathArg to, int flags) {
  auto src = c.stringAt(from.address, kPathMax);
  if (!src) return Answer::fail(src.error());
  if (src->empty() && !(flags & AT_EMPTY_PATH)) return Answer::fail(ENOENT);
  auto srcBase = c.view.base(from.dirfd, *src);
  if (!srcBase) return Answer::fail(srcBase.error());
  auto dst = pathAndBase(c, to);
  if (!dst) return Answer::fail(dst.error());
  // The file and the new name's directory are looked up as the process by the kernel where it
  // can; its identity is taken for the lookups only where the kernel cannot do them, and for
  // the link itself after the decision.
  std::optional<CredentialScope> scope;
  const auto nothing = CredentialScope::Creates::Nothing;
  struct stat st {};
  std::string linkFree;  // when the lookup passed no link: the path as written
  auto source = lookupForCall(c, srcBase->get(), *src, (flags & AT_SYMLINK_FOLLOW) != 0, scope, &st,
                              &linkFree);
  if (!source) return Answer::fail(source.error());
  auto b = parentForChange(c, dst->second.get(), dst->first, scope, nothing);
  if (!b && scope && scope->error()) return Answer::fail(b.error());
  if (!b) return Answer::fail(isNotAName(b.error()) ? EEXIST : b.error());
  SyscallEvent e = c.event(Kind::Link);
  e.file = fileFound(source->get(), st, std::move(linkFree));
  if (e.file.path.empty() && e.file.exists) {
    if (const int error = takeIdentity(c, scope, nothing)) return Answer::fail(error);
    e.file.path = deepFilePath(c, srcBase->get(), *src, e.file.status);
  }
  e.secondFile = nameIn(*b);
  // As for the other creates: an existing name is EEXIST, judged as nothing.
  if (e.secondFile.exists) return Answer::fail(EEXIST);
  if (b->trailingSlash) return Answer::fail(ENOENT);
  if (!c.decide(e)) return Answer::deny();
  if (const int error = takeIdentity(c, scope, nothing)) return Answer::fail(error);
  return Answer::fromCall(linkat(AT_FDCWD, magic(source->get()).c_str(), b->parent.get(),
                                 b->name.c_str(), AT_SYMLINK_FOLLOW));
}

}  // namespace

Answer answerNames(Call& c) {
  const auto a = [&](int i) { return c.arg(i); };
  const auto i = [&](int k) { return c.intArg(k); };
  switch (c.notif.data.nr) {
    case SYS_mkdir:
      return makeCall(c, {AT_FDCWD, a(0)}, MakeKind::Directory, static_cast<mode_t>(a(1)), 0, 0);
    case SYS_mkdirat:
      return makeCall(c, {i(0), a(1)}, MakeKind::Directory, static_cast<mode_t>(a(2)), 0, 0);
    case SYS_mknod:
      return makeCall(c, {AT_FDCWD, a(0)}, MakeKind::Node, static_cast<mode_t>(a(1)),
                      static_cast<dev_t>(a(2)), 0);
    case SYS_mknodat:
      return makeCall(c, {i(0), a(1)}, MakeKind::Node, static_cast<mode_t>(a(2)),
                      static_cast<dev_t>(a(3)), 0);
    case SYS_symlink:
      return makeCall(c, {AT_FDCWD, a(1)}, MakeKind::Symlink, 0, 0, a(0));
    case SYS_symlinkat:
      return makeCall(c, {i(1), a(2)}, MakeKind::Symlink, 0, 0, a(0));
    case SYS_unlink:
      return unlinkCall(c, {AT_FDCWD, a(0)}, 0);
    case SYS_rmdir:
      return unlinkCall(c, {AT_FDCWD, a(0)}, AT_REMOVEDIR);
    case SYS_unlinkat:
      return unlinkCall(c, {i(0), a(1)}, i(2));
    case SYS_rename:
      return renameCall(c, {AT_FDCWD, a(0)}, {AT_FDCWD, a(1)}, 0);
    case SYS_renameat:
      return renameCall(c, {i(0), a(1)}, {i(2), a(3)}, 0);
    case SYS_renameat2:
      return renameCall(c, {i(0), a(1)}, {i(2), a(3)}, static_cast<unsigned>(a(4)));
    case SYS_link:
      return linkCall(c, {AT_FDCWD, a(0)}, {AT_FDCWD, a(1)}, 0);
    case SYS_linkat:
      return linkCall(c, {i(0), a(1)}, {i(2), a(3)}, i(4));
  }
  return Answer::fail(ENOSYS);
}

}  // namespace tarn::platform::calls
