// Exec: judged before, carried out by the kernel, and checked once it has happened.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>
#include "es/linux/calls/FileSupport.h"
#include "es/linux/calls/Handlers.h"

namespace tarn::platform::calls {
namespace {

constexpr std::size_t kArgMax = 1 << 17;
constexpr std::size_t kArgStringMax = 1 << 17;
constexpr std::size_t kArgTotalMax = 8 << 20;

tl::expected<std::vector<std::string>, int> readArgv(Call& c, std::uint64_t argvAddr) {
  if (argvAddr == 0) return std::vector<std::string>{};
  // The pointers are read a page's worth at a time, then the strings together.
  constexpr std::size_t kPage = 4096;
  std::uint64_t page[kPage / sizeof(std::uint64_t)];
  std::vector<std::uint64_t> pointers;
  for (bool ended = false; !ended;) {
    const std::uint64_t at = argvAddr + pointers.size() * sizeof(std::uint64_t);
    std::size_t room = std::min<std::size_t>(kPage - at % kPage, sizeof page);
    // A misaligned array: one pointer at a time.
    if (room < sizeof(std::uint64_t) || at % sizeof(std::uint64_t) != 0) {
      room = sizeof(std::uint64_t);
    }
    if (auto r = c.memory.read(at, page, room); !r) return tl::unexpected(EFAULT);
    for (std::size_t k = 0; k < room / sizeof(std::uint64_t); ++k) {
      if (page[k] == 0) {
        ended = true;
        break;
      }
      if (pointers.size() == kArgMax) return tl::unexpected(E2BIG);
      pointers.push_back(page[k]);
    }
  }
  auto strings = c.memory.readStrings(pointers, kArgStringMax);
  if (!strings) return tl::unexpected(strings.error() == ENAMETOOLONG ? E2BIG : strings.error());
  std::size_t total = 0;
  for (const auto& s : *strings) total += s.size() + 1;
  if (total > kArgTotalMax) return tl::unexpected(E2BIG);
  if (!c.valid()) return tl::unexpected(ENOENT);
  return strings;
}

// A file's first line, opened for reading as the kernel reads it: through the exec's own open,
// whatever the caller may read (a script its user may only execute runs; its interpreter then
// fails to read it). As the daemon, else as the process, where root has no access (a file system
// that maps root to nobody, FUSE without allow_other).
UniqueFd openFirstLine(const Call& c, int fd) {
  UniqueFd out(open(magic(fd).c_str(), O_RDONLY | O_CLOEXEC));
  if (out || (errno != EACCES && errno != EPERM)) return out;
  CredentialScope scope(c.process);
  if (scope.error()) return out;
  return UniqueFd(open(magic(fd).c_str(), O_RDONLY | O_CLOEXEC));
}

// The file itself and, for a script, its interpreters (the kernel allows a few levels): what
// /proc/<pid>/exe may name once the exec has happened. Each interpreter is looked up as the
// process, as the kernel looks it up for the exec.
std::vector<ExecApprovals::FileId> execFiles(Call& c, int fd, const struct stat& st,
                                             std::string path) {
  std::vector<ExecApprovals::FileId> out{{st.st_dev, st.st_ino, std::move(path)}};
  UniqueFd current = openFirstLine(c, fd);
  for (int depth = 0; depth < 4 && current; ++depth) {
    char head[256];
    ssize_t n = pread(current.get(), head, sizeof head - 1, 0);
    if (n < 3 || head[0] != '#' || head[1] != '!') break;
    head[n] = '\0';
    std::string_view line(head + 2, static_cast<size_t>(n - 2));
    line = line.substr(0, line.find('\n'));
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    std::string interpreter(line.substr(0, line.find_first_of(" \t")));
    tl::expected<UniqueFd, int> file = tl::unexpected(ENOENT);
    {
      CredentialScope scope(c.process);
      if (scope.error()) break;
      auto base = c.view.base(AT_FDCWD, interpreter);
      if (!base) break;
      file = c.view.lookup(base->get(), interpreter, true);
    }
    if (!file) break;
    struct stat ist {};
    // Not a regular file: the kernel refuses the exec, and opening it could wait or act.
    if (fstat(file->get(), &ist) != 0 || !S_ISREG(ist.st_mode)) break;
    out.push_back({ist.st_dev, ist.st_ino, fdPath(file->get())});
    current = openFirstLine(c, file->get());
  }
  return out;
}

Answer execCall(Call& c, int dirfd, std::uint64_t pathAddr, std::uint64_t argvAddr, int flags) {
  auto path = c.stringAt(pathAddr, kPathMax);
  if (!path) return Answer::fail(path.error());
  if (path->empty() && !(flags & AT_EMPTY_PATH)) return Answer::fail(ENOENT);
  UniqueFd base;
  if (path->empty()) {
    auto fd = c.view.processFd(dirfd);
    if (!fd) return Answer::fail(fd.error());
    base = std::move(*fd);
  } else {
    auto b = c.view.base(dirfd, *path);
    if (!b) return Answer::fail(b.error());
    base = std::move(*b);
  }
  // Looked up as the process without the thread taking its identity where the kernel can.
  const bool follow = !(flags & AT_SYMLINK_NOFOLLOW);
  struct stat st {};
  std::optional<CredentialScope> scope;
  auto file = path->empty() ? tl::expected<UniqueFd, int>(tl::unexpected(EAGAIN))
                            : c.view.lookupAs(c.process, base.get(), *path, follow, &st);
  if (!file && file.error() == EAGAIN) {
    scope.emplace(c.process);
    if (scope->error()) return Answer::fail(scope->error());
    file = c.view.lookup(base.get(), *path, follow, &st);
  }
  if (!file) return Answer::fail(file.error());
  if (S_ISLNK(st.st_mode)) return Answer::fail(ELOOP);
  // The kernel runs regular files only; opening anything else to read its first line could wait
  // (a FIFO) or act (a device).
  if (!S_ISREG(st.st_mode)) return Answer::fail(EACCES);
  SyscallEvent e = c.event(Kind::Exec);
  e.file = fileOf(file->get(), st);
  scope.reset();
  // The arguments after the file, as the kernel takes them: an exec of a missing file reads
  // none. (Read with the daemon's rights: the process may not be one its user can trace.)
  auto argv = readArgv(c, argvAddr);
  if (!argv) return Answer::fail(argv.error());
  e.arguments = std::move(*argv);
  if (!c.decide(e)) return Answer::deny();
  // A script's first line is read only once the exec is allowed: opening a file can be seen by
  // file watchers.
  auto files = execFiles(c, file->get(), st, e.file.path);
  // The kernel resolves the path again: what it runs is checked once the exec has happened, and
  // a process running another file is killed. What stays open: another file runs from the exec
  // until its notice is read (its own supervised calls are judged meanwhile), and the kernel
  // reads argv again, so the program approved may receive other arguments than those judged.
  c.approvals.approve(c.process.pid, std::move(files));
  return Answer::proceed();
}

}  // namespace

Answer answerExec(Call& c) {
  const auto a = [&](int i) { return c.arg(i); };
  const auto i = [&](int k) { return c.intArg(k); };
  switch (c.notif.data.nr) {
    case SYS_execve:
      return execCall(c, AT_FDCWD, a(0), a(1), 0);
    case SYS_execveat:
      return execCall(c, i(0), a(1), a(2), i(4));
  }
  return Answer::fail(ENOSYS);
}

}  // namespace tarn::platform::calls
