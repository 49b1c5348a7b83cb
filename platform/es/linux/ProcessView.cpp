#include "es/linux/ProcessView.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <deque>
#include <vector>

#include "es/linux/DirectoryPath.h"
#include "es/linux/IdentityRing.h"
#include "es/linux/ProcessInfo.h"

namespace tarn::platform {
namespace {

constexpr int kMaxSymlinks = 40;

dev_t procfsDevice() {
  static const dev_t dev = [] {
    struct stat st {};
    return stat("/proc", &st) == 0 ? st.st_dev : static_cast<dev_t>(-1);
  }();
  return dev;
}

tl::expected<UniqueFd, int> openPath(int dirfd, const char* path, int flags) {
  int fd = openat(dirfd, path, flags | O_PATH | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(errno);
  return UniqueFd(fd);
}

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) out.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The process whose /proc directory holds `path` ("/proc/<pid>/…"), as the daemon sees it.
std::optional<pid_t> procfsOwner(std::string_view path) {
  constexpr std::string_view kProc = "/proc/";
  if (path.substr(0, kProc.size()) != kProc) return std::nullopt;
  path.remove_prefix(kProc.size());
  const std::string_view digits = path.substr(0, path.find('/'));
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

// Whether a walk of path may pass /proc/self or /proc/thread-self, literally or through /dev/fd
// and /dev/std*, which lead there. A kernel walk takes those for the daemon, so only the walk by
// hand can tell that such a name is missing for the process. (A link elsewhere into them is
// not caught: a name there that the daemon lacks and the process has is then not found. None is
// ever opened wrongly: a kernel walk that ends on procfs is always walked again.)
bool mayPassProcSelf(std::string_view path) {
  if (path.substr(0, 5) == "/dev/") return true;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part == "proc" || part == "self" || part == "thread-self") return true;
    at = end + 1;
  }
  return false;
}

tl::expected<UniqueFd, int> duplicate(int fd) {
  int out = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (out < 0) return tl::unexpected(errno);
  return UniqueFd(out);
}

}  // namespace

bool onProcfs(const struct stat& st) noexcept { return st.st_dev == procfsDevice(); }

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (name.empty()) return out;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

ParentAndName ParentAndName::of(UniqueFd parent, std::string_view name, std::string_view trimmed,
                                std::string_view whole, std::string parentPath) {
  ParentAndName out;
  out.parentPath = parentPath.empty() ? fdPath(parent.get()) : std::move(parentPath);
  out.parent = std::move(parent);
  out.name = std::string(name);
  out.trailingSlash = trimmed.size() < whole.size();
  return out;
}

std::string ParentAndName::path() const {
  return parentPath.empty() ? std::string() : joinPath(parentPath, name);
}

std::optional<std::string> plainAbsolutePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string out;
  out.reserve(path.size());
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      out.push_back('/');
      out.append(part);
    }
    at = end + 1;
  }
  if (out.empty()) out = "/";
  return out;
}

std::uint64_t LinkedDirectories::key(std::string_view directory) noexcept {
  // Never 0, the empty slot.
  return std::hash<std::string_view>{}(directory) | 1;
}

bool LinkedDirectories::has(std::string_view directory) const noexcept {
  const std::uint64_t k = key(directory);
  return slots_[k % slots_.size()].load(std::memory_order_relaxed) == k;
}

void LinkedDirectories::add(std::string_view directory) noexcept {
  const std::uint64_t k = key(directory);
  slots_[k % slots_.size()].store(k, std::memory_order_relaxed);
}

LastName lastNameOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.empty()) return LastName::Root;
  if (name == ".") return LastName::Dot;
  if (name == "..") return LastName::DotDot;
  return LastName::Normal;
}

namespace {

// The daemon's own descriptor table, opened once: a link read or followed there skips the walk
// through /proc/self that every answer would otherwise take. A child forked after it was opened
// would see its parent's table through it, so a child opens its own.
struct OwnFdTable {
  int fd = -1;
  OwnFdTable() {
    fd = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    pthread_atfork(nullptr, nullptr, [] { forked().store(true, std::memory_order_relaxed); });
  }
  static std::atomic<bool>& forked() {
    static std::atomic<bool> flag{false};
    return flag;
  }
};

int ownFdTable() {
  static const OwnFdTable table;
  return table.forked().load(std::memory_order_relaxed) ? -1 : table.fd;
}

// Calls `at(dirfd, name)` on our descriptor `fd`'s entry in the daemon's own table, or, in a
// child forked after the table was opened, on its whole /proc/self/fd path.
template <class At>
auto atOwnFdEntry(int fd, At&& at) {
  char name[32];
  const int table = ownFdTable();
  if (table >= 0) {
    std::snprintf(name, sizeof name, "%d", fd);
    return at(table, name);
  }
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  return at(AT_FDCWD, name);
}

}  // namespace

std::string fdPath(int fd) {
  char buf[4096];
  const ssize_t n = atOwnFdEntry(
      fd, [&](int dir, const char* name) { return readlinkat(dir, name, buf, sizeof buf); });
  if (n < 0 && errno == ENAMETOOLONG) return rebuiltDirectoryPath(fd);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return {};
  return std::string(buf, static_cast<size_t>(n));
}

int openAgain(int fd, int flags, mode_t mode) {
  return atOwnFdEntry(fd,
                      [&](int dir, const char* name) { return openat(dir, name, flags, mode); });
}

void ProcessView::openRoot() {
  auto fd = openPath(AT_FDCWD, ("/proc/" + std::to_string(pid_) + "/root").c_str(), 0);
  if (fd) root_ = std::move(*fd);
}

tl::expected<UniqueFd, int> ProcessView::root() const {
  if (sharedRoot_ >= 0) return duplicate(sharedRoot_);
  if (root_) return duplicate(root_.get());
  return openPath(AT_FDCWD, ("/proc/" + std::to_string(pid_) + "/root").c_str(), 0);
}

// A name in the calling thread's /proc directory ("cwd", "fd/<n>": a call's dirfd is one of its
// own fds), and the directory it is relative to: the one held for the thread, else the root.
std::pair<int, std::string> ProcessView::procName(std::string_view name) const {
  if (threadDirectory_ >= 0) return {threadDirectory_, std::string(name)};
  return {AT_FDCWD, "/proc/" + std::to_string(tid_) + "/" + std::string(name)};
}

tl::expected<UniqueFd, int> LookupBase::take() {
  if (!kept_) return std::move(own_);
  const int copy = fcntl(kept_->get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return tl::unexpected(errno);
  return UniqueFd(copy);
}

tl::expected<LookupBase, int> ProcessView::base(int dirfd, std::string_view path) const {
  if (!path.empty() && path.front() == '/') return UniqueFd();
  // A lookup starts from the open file's path, whatever mode it was opened with.
  if (dirfd != AT_FDCWD && copiesOpenFiles()) return copyOfOpenFile(dirfd);
  if (dirfd == AT_FDCWD && cwdFiles_ != nullptr) {
    auto kept = cwdFiles_->workingDirectory(cwdStamp_);
    if (!kept) return tl::unexpected(kept.error());
    return LookupBase(std::move(*kept));
  }
  const auto [at, name] = procName(dirfd == AT_FDCWD ? "cwd" : "fd/" + std::to_string(dirfd));
  auto fd = openPath(at, name.c_str(), 0);
  if (!fd && fd.error() == ENOENT && dirfd != AT_FDCWD) return tl::unexpected(EBADF);
  if (!fd) return tl::unexpected(fd.error());
  return LookupBase(std::move(*fd));
}

// Half the cost of a walk through the /proc link; EBADF for a number that is not open.
tl::expected<UniqueFd, int> ProcessView::copyOfOpenFile(int fd) const {
  const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, threadPidfd_, fd, 0));
  if (copy < 0) return tl::unexpected(errno);
  return UniqueFd(copy);
}

tl::expected<UniqueFd, int> ProcessView::processFd(int fd) const {
  if (copiesOpenFiles()) return copyOfOpenFile(fd);
  const auto [at, name] = procName("fd/" + std::to_string(fd));
  auto out = openPath(at, name.c_str(), 0);
  if (!out && out.error() == ENOENT) return tl::unexpected(EBADF);
  return out;
}

std::string ProcessView::fdLink(int fd) const {
  const auto [at, name] = procName("fd/" + std::to_string(fd));
  char buf[4096];
  const ssize_t n = readlinkat(at, name.c_str(), buf, sizeof buf);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

bool ProcessView::fdStatus(int fd, struct stat* status) const {
  const auto [at, name] = procName("fd/" + std::to_string(fd));
  return fstatat(at, name.c_str(), status, 0) == 0;
}

tl::expected<UniqueFd, int> ProcessView::lookup(int baseFd, std::string_view path, bool followLast,
                                                struct stat* status) const {
  // Fast path: one kernel walk that refuses magic links; anything that ends on procfs may have
  // passed /proc/self and is walked again by hand.
  if (!path.empty()) {
    std::string text(path);
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC | (followLast ? 0 : O_NOFOLLOW);
    how.resolve = RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, baseFd, text.c_str(), &how, sizeof how);
    if (fd >= 0) {
      UniqueFd out(static_cast<int>(fd));
      struct stat st {};
      if (fstat(out.get(), &st) == 0 && !onProcfs(st)) {
        if (status) *status = st;
        return out;
      }
    } else if (const int error = errno;
               error != ELOOP && error != EXDEV && !mayPassProcSelf(path)) {
      return tl::unexpected(error);
    }
  }
  auto out = path.empty() ? duplicate(baseFd) : walk(baseFd, path, followLast);
  if (out && status && fstat(out->get(), status) != 0) return tl::unexpected(errno);
  return out;
}

tl::expected<UniqueFd, int> ProcessView::lookupAs(const ProcessSnapshot& process, int baseFd,
                                                  const std::string& path, bool followLast,
                                                  struct stat* status,
                                                  std::string* linkFree) const {
  if (path.empty() || mayPassProcSelf(path)) return tl::unexpected(EAGAIN);
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC | (followLast ? 0 : O_NOFOLLOW);
  how.resolve = RESOLVE_NO_MAGICLINKS;
  std::optional<std::string> plain;
  if (linkFree != nullptr) plain = plainAbsolutePath(path);
  const std::string_view directory =
      plain ? std::string_view(*plain).substr(0, plain->rfind('/')) : std::string_view();
  tl::expected<UniqueFd, int> out = tl::unexpected(ELOOP);
  bool passedNoLink = false;
  if (plain && !(linkHints_ != nullptr && linkHints_->has(directory))) {
    // Found without passing a link, the file's path is the one written: no need to ask.
    open_how direct = how;
    direct.resolve |= RESOLVE_NO_SYMLINKS;
    out = openAsProcess(process, baseFd, path.c_str(), direct);
    passedNoLink = out.has_value();
    // Any other failure came before any link, as it would along the walk that follows them.
    if (!out && out.error() == ELOOP && linkHints_ != nullptr) linkHints_->add(directory);
  }
  if (!out && out.error() == ELOOP) out = openAsProcess(process, baseFd, path.c_str(), how);
  if (!out) {
    if (out.error() == ELOOP || out.error() == EXDEV) return tl::unexpected(EAGAIN);
    return out;
  }
  struct stat st {};
  if (fstat(out->get(), &st) != 0 || onProcfs(st)) return tl::unexpected(EAGAIN);
  if (status) *status = st;
  if (passedNoLink) *linkFree = std::move(*plain);
  return out;
}

tl::expected<UniqueFd, int> ProcessView::walk(int baseFd, std::string_view path,
                                              bool followLast) const {
  auto root = this->root();
  if (!root) return tl::unexpected(root.error());
  struct stat rootSt {};
  fstat(root->get(), &rootSt);
  auto cur = duplicate(!path.empty() && path.front() == '/' ? root->get() : baseFd);
  if (!cur) return tl::unexpected(cur.error());

  auto parts = components(path);
  std::deque<std::string> todo(parts.begin(), parts.end());
  bool trailingSlash = !path.empty() && path.back() == '/';
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    struct stat curSt {};
    if (fstat(cur->get(), &curSt) != 0) return tl::unexpected(errno);
    if (c == "..") {
      if (curSt.st_dev == rootSt.st_dev && curSt.st_ino == rootSt.st_ino) continue;
      cur = openPath(cur->get(), "..", O_DIRECTORY);
      if (!cur) return tl::unexpected(cur.error());
      continue;
    }
    bool procRoot = onProcfs(curSt) && curSt.st_ino == 1;
    if (procRoot && (c == "self" || c == "thread-self")) {
      std::string replacement = std::to_string(pid_);
      if (c == "thread-self") replacement += "/task/" + std::to_string(tid_);
      auto more = components(replacement);
      todo.insert(todo.begin(), more.begin(), more.end());
      continue;
    }
    bool last = todo.empty();
    auto next = openPath(cur->get(), c.c_str(), O_NOFOLLOW);
    if (!next) return tl::unexpected(next.error());
    struct stat st {};
    if (fstat(next->get(), &st) != 0) return tl::unexpected(errno);
    if (S_ISLNK(st.st_mode) && (!last || followLast || trailingSlash)) {
      if (++links > kMaxSymlinks) return tl::unexpected(ELOOP);
      if (onProcfs(st) && !procRoot) {
        // A magic link (fd, cwd, root, exe): the kernel follows it to the very object.
        if (!mayFollowMagicLink(cur->get())) return tl::unexpected(EPERM);
        next = openPath(cur->get(), c.c_str(), 0);
        if (!next) return tl::unexpected(next.error());
        cur = std::move(next);
        continue;
      }
      char buf[4096];
      ssize_t n = readlinkat(next->get(), "", buf, sizeof buf);
      if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return tl::unexpected(ELOOP);
      std::string_view target(buf, static_cast<size_t>(n));
      auto more = components(target);
      todo.insert(todo.begin(), more.begin(), more.end());
      if (target.front() == '/') {
        cur = duplicate(root->get());
        if (!cur) return tl::unexpected(cur.error());
      }
      continue;
    }
    if (!last && !S_ISDIR(st.st_mode)) return tl::unexpected(ENOTDIR);
    cur = std::move(next);
  }
  if (trailingSlash) {
    struct stat st {};
    if (fstat(cur->get(), &st) == 0 && !S_ISDIR(st.st_mode)) return tl::unexpected(ENOTDIR);
  }
  return cur;
}

bool ProcessView::mayFollowMagicLink(int dirFd) const {
  const auto owner = procfsOwner(fdPath(dirFd));
  // Every magic link lies in a process's directory; one whose process is unknown stays shut.
  if (!owner) return false;
  const auto process = threadGroupOf(*owner);
  if (!process) return false;
  if (*process == pid_) return true;
  return processGate_ && processGate_(*process);
}

tl::expected<ParentAndName, int> ProcessView::lookupParent(int baseFd,
                                                           std::string_view path) const {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  std::size_t slash = p.rfind('/');
  std::string_view dir =
      slash == std::string_view::npos ? std::string_view{} : p.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    if (auto walked = lookup(baseFd, path, true); !walked) return tl::unexpected(walked.error());
    return tl::unexpected(p == "/" || name.empty() ? EBUSY : EINVAL);
  }
  struct stat st {};
  auto parent = lookup(baseFd, dir, true, &st);
  if (!parent) return tl::unexpected(parent.error());
  if (!S_ISDIR(st.st_mode)) return tl::unexpected(ENOTDIR);
  return ParentAndName::of(std::move(*parent), name, p, path);
}

}  // namespace tarn::platform
