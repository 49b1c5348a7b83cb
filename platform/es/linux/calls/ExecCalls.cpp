// Exec: judged before, carried out by the kernel, and checked once it has happened: the file
// that runs and the arguments it starts with are those approved.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>
#include "es/linux/calls/ExecImage.h"
#include "es/linux/calls/FileSupport.h"
#include "es/linux/calls/Handlers.h"
#include "log/Log.h"

namespace tarn::platform::calls {
namespace {

const Logger& logger() {
  static const Logger log("xyz.quorlin.tarn-daemon", "es-linux");
  return log;
}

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

// A file opened for reading as the kernel reads it: through the exec's own open, whatever the
// caller may read (a script its user may only execute runs; its interpreter then fails to read
// it). As the daemon, else as the process, where root has no access (a file system that maps
// root to nobody, FUSE without allow_other).
UniqueFd openForReading(const Call& c, int fd) {
  UniqueFd out(openAgain(fd, O_RDONLY | O_CLOEXEC));
  if (out || (errno != EACCES && errno != EPERM)) return out;
  CredentialScope scope(c.process, CredentialScope::Creates::Nothing);
  if (scope.error()) return out;
  return UniqueFd(openAgain(fd, O_RDONLY | O_CLOEXEC));
}

// The kernel runs at most this many interpreters for one exec (a script's interpreter may be a
// script in turn); one more fails the exec with ELOOP.
constexpr int kMaxInterpreters = 5;

// What an exec leaves running, worked out from the file it names: the program itself, or the
// interpreters its `#!` lines name, each judged as an exec of its own with the arguments the
// kernel gives it. An error when the exec is refused or would fail.
tl::expected<ExecApprovals::Image, int> imageOf(Call& c, UniqueFd file, const struct stat& st,
                                                SyscallEvent& judged, std::string filename) {
  ExecApprovals::FileId program{st.st_dev, st.st_ino, judged.file.path};
  std::vector<std::string> arguments = startedArguments(judged.arguments);
  // Read with the daemon's rights where it can: the kernel reads what the process may only run.
  UniqueFd readable = openForReading(c, file.get());
  // Each file's head is read once: for its script line, and for a program its ELF headers.
  char head[kImageHeadSize];
  std::string_view headRead;
  for (int depth = 0;; ++depth) {
    // What the kernel cannot be followed in: refused rather than let run unchecked.
    if (!readable) return tl::unexpected(EACCES);
    const ssize_t n = pread(readable.get(), head, sizeof head, 0);
    if (n < 0) return tl::unexpected(EACCES);
    headRead = std::string_view(head, static_cast<std::size_t>(n));
    const auto line = scriptLine(headRead.substr(0, kScriptHeadSize));
    if (!line) break;
    if (depth == kMaxInterpreters) return tl::unexpected(ELOOP);
    // The interpreter is looked up as the process, from its working directory, as the kernel
    // looks it up: by the kernel as the process where it can, else with the thread taking the
    // process's identity.
    auto base = c.view.base(AT_FDCWD, line->interpreter);
    if (!base) return tl::unexpected(base.error());
    struct stat ist {};
    std::string linkFree;  // when the lookup passed no link: the path as written
    auto interpreter = lookupForCall(c, base->get(), line->interpreter, true, &ist, &linkFree);
    if (!interpreter) return tl::unexpected(interpreter.error());
    // The kernel runs regular files only; opening anything else could wait or act.
    if (!S_ISREG(ist.st_mode)) return tl::unexpected(EACCES);
    SyscallEvent e = c.event(Kind::Exec);
    e.file = fileFound(interpreter->get(), ist, std::move(linkFree));
    e.arguments = interpreterArguments(*line, filename, arguments);
    if (!c.decide(e)) return tl::unexpected(EPERM);
    program = {ist.st_dev, ist.st_ino, e.file.path};
    arguments = std::move(e.arguments);
    filename = line->interpreter;
    readable = openForReading(c, interpreter->get());
  }
  // The dynamic loader run directly loads the program its arguments name, which no exec rule
  // judged: refused.
  if (loadsPrograms(readable.get(), headRead) && loaderRunsAProgram(arguments)) {
    logger().error("pid " + std::to_string(c.process.pid) + ": " + program.path +
                   " would load a program given in its arguments - refused");
    return tl::unexpected(EPERM);
  }
  return ExecApprovals::Image{std::move(program), commandLine(arguments)};
}

Answer execCall(Call& c, int dirfd, std::uint64_t pathAddr, std::uint64_t argvAddr, int flags) {
  auto path = c.stringAt(pathAddr, kPathMax);
  if (!path) return Answer::fail(path.error());
  if (path->empty() && !(flags & AT_EMPTY_PATH)) return Answer::fail(ENOENT);
  LookupBase base;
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
  std::string linkFree;  // when the lookup passed no link: the path as written
  auto file = lookupForCall(c, base.get(), *path, follow, scope, &st, &linkFree);
  if (!file) return Answer::fail(file.error());
  if (S_ISLNK(st.st_mode)) return Answer::fail(ELOOP);
  // The kernel runs regular files only; opening anything else to read its first line could wait
  // (a FIFO) or act (a device).
  if (!S_ISREG(st.st_mode)) return Answer::fail(EACCES);
  SyscallEvent e = c.event(Kind::Exec);
  e.file = fileFound(file->get(), st, std::move(linkFree));
  scope.reset();
  // The arguments after the file, as the kernel takes them: an exec of a missing file reads
  // none. (Read with the daemon's rights: the process may not be one its user can trace.)
  auto argv = readArgv(c, argvAddr);
  if (!argv) return Answer::fail(argv.error());
  e.arguments = std::move(*argv);
  if (!c.decide(e)) return Answer::deny();
  // A script's first line is read only once the exec is allowed: opening a file can be seen by
  // file watchers.
  auto image = imageOf(c, std::move(*file), st, e, execFilename(dirfd, *path));
  if (!image) return Answer::fail(image.error());
  // The kernel looks the path up and reads the arguments again: what it runs is checked once
  // the exec has happened, before any call of the new program is answered, and a process that
  // runs another file or other arguments is killed.
  c.approvals.approve(c.process.pid, static_cast<pid_t>(c.notif.pid), std::move(*image));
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
