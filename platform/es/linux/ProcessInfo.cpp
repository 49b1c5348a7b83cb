#include "es/linux/ProcessInfo.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "es/linux/KernelAbi.h"
#include "es/linux/SharedFsChanges.h"
#include "es/linux/UniqueFd.h"

namespace tarn::platform {
namespace {

// The value after "Key:\t" in a status file, empty when absent.
std::string_view field(std::string_view status, std::string_view key) {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      std::string_view value = line.substr(key.size() + 1);
      while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) {
        value.remove_prefix(1);
      }
      return value;
    }
    at = end + 1;
  }
  return {};
}

// The number after the blanks at `p`, which then points past it; absent when none is there.
std::optional<std::uint64_t> nextNumber(const char*& p, const char* end, int base) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  std::uint64_t v = 0;
  const auto [next, ec] = std::from_chars(p, end, v, base);
  if (p >= end || ec != std::errc()) return std::nullopt;
  p = next;
  return v;
}

std::vector<std::uint64_t> numbers(std::string_view text, int base = 10) {
  std::vector<std::uint64_t> out;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (auto v = nextNumber(p, end, base)) out.push_back(*v);
  return out;
}

// Field 22 (start time) of a stat file's text.
std::optional<std::uint64_t> startTimeFromStat(std::string_view stat) {
  // The command name may hold spaces and parentheses: count fields after the last ')'.
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 > stat.size()) return std::nullopt;
  std::string_view rest = stat.substr(close + 2);
  // rest begins with field 3 (state); field 22 is the 20th from here.
  int index = 3;
  std::size_t at = 0;
  while (index < 22) {
    at = rest.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
    ++index;
  }
  auto values = numbers(rest.substr(at, rest.find(' ', at) - at));
  if (values.empty()) return std::nullopt;
  return values.front();
}

std::optional<std::uint64_t> statField22(pid_t pid) {
  auto stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  return startTimeFromStat(*stat);
}

std::uint64_t initialUserNamespaceInode() {
  static const std::uint64_t inode = [] {
    struct stat st {};
    return stat("/proc/self/ns/user", &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
  }();
  return inode;
}

}  // namespace

std::optional<std::string> readSmallFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<pid_t> threadGroupOf(pid_t tid) {
  auto status = readSmallFile("/proc/" + std::to_string(tid) + "/status");
  if (!status) return std::nullopt;
  auto tgid = numbers(field(*status, "Tgid"));
  if (tgid.empty()) return std::nullopt;
  return static_cast<pid_t>(tgid.front());
}

std::optional<std::uint64_t> processStartTime(pid_t pid) { return statField22(pid); }

bool happenedBeforeStart(std::uint64_t monotonicNs, const ProcessToken& token) {
  static const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (ticksPerSecond <= 0) return false;
  const std::uint64_t start = tokenStart(token);
  // The start is counted from boot, suspended time included.
  timespec monotonic{}, boot{};
  if (clock_gettime(CLOCK_MONOTONIC, &monotonic) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot)) {
    return false;
  }
  const auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  const std::int64_t sinceBoot = static_cast<std::int64_t>(monotonicNs) + ns(boot) - ns(monotonic);
  if (sinceBoot < 0) return false;
  // Both in whole ticks, rounded down: only a tick wholly before the start's tells.
  const auto ticks = static_cast<std::uint64_t>(sinceBoot) / (1'000'000'000 / ticksPerSecond);
  return ticks < start;
}

namespace {

// The snapshot's fields from a status file; false when it lacks one the snapshot needs.
bool parseStatus(std::string_view status, ProcessSnapshot& s) {
  auto tgid = numbers(field(status, "Tgid"));
  auto ppid = numbers(field(status, "PPid"));
  auto uids = numbers(field(status, "Uid"));
  auto gids = numbers(field(status, "Gid"));
  auto umask = numbers(field(status, "Umask"), 8);
  auto caps = numbers(field(status, "CapEff"), 16);
  auto permitted = numbers(field(status, "CapPrm"), 16);
  if (tgid.empty() || ppid.empty() || uids.size() != 4 || gids.size() != 4) return false;
  s.pid = static_cast<pid_t>(tgid[0]);
  s.ppid = static_cast<pid_t>(ppid[0]);
  s.ruid = static_cast<std::uint32_t>(uids[0]);
  s.euid = static_cast<std::uint32_t>(uids[1]);
  s.suid = static_cast<std::uint32_t>(uids[2]);
  s.fsuid = static_cast<std::uint32_t>(uids[3]);
  s.rgid = static_cast<std::uint32_t>(gids[0]);
  s.egid = static_cast<std::uint32_t>(gids[1]);
  s.sgid = static_cast<std::uint32_t>(gids[2]);
  s.fsgid = static_cast<std::uint32_t>(gids[3]);
  for (auto g : numbers(field(status, "Groups"))) s.groups.push_back(static_cast<uint32_t>(g));
  if (!umask.empty()) s.umask = static_cast<std::uint32_t>(umask[0]);
  if (!caps.empty()) s.effectiveCapabilities = caps[0];
  s.permittedCapabilities = permitted.empty() ? ~std::uint64_t{0} : permitted[0];
  return true;
}

// Read on every call of a privileged process: the first number, without building a list.
std::uint32_t parseLoginUid(std::string_view text) {
  const char* p = text.data();
  const auto v = nextNumber(p, p + text.size(), 10);
  return v ? static_cast<std::uint32_t>(*v) : 0xFFFFFFFFu;
}

void finishToken(ProcessSnapshot& s, std::uint32_t loginUid, std::uint64_t start) {
  s.token = {loginUid,
             s.euid,
             s.egid,
             s.ruid,
             s.rgid,
             static_cast<std::uint32_t>(s.pid),
             static_cast<std::uint32_t>(start & 0xFFFFFFFFu),
             static_cast<std::uint32_t>(start >> 32)};
}

bool inInitialUserNamespace(const struct stat& ns) {
  return static_cast<std::uint64_t>(ns.st_ino) == initialUserNamespaceInode();
}

// Reads a proc file from its start again: each read of offset 0 is generated anew.
std::optional<std::string_view> reread(int fd, char* buffer, std::size_t size) {
  const ssize_t n = pread(fd, buffer, size, 0);
  if (n < 0) return std::nullopt;
  return std::string_view(buffer, static_cast<std::size_t>(n));
}

}  // namespace

ThreadCall threadCall(pid_t pid, pid_t tid) {
  using State = ThreadCall::State;
  const std::string path =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall";
  const auto ended = [] { return errno == ENOENT || errno == ESRCH; };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {ended() ? State::Gone : State::Unknown};
  char buffer[256];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return {n < 0 && ended() ? State::Gone : State::Unknown};
  // "<nr> <args> <sp> <pc>" while asleep in a call; "-1 <sp> <pc>" asleep outside one;
  // "running" otherwise.
  long call = -1;
  const auto [end, ec] = std::from_chars(buffer, buffer + n, call);
  if (ec != std::errc() || end == buffer + n || *end != ' ' || call < 0) return {};
  return {State::Blocked, call};
}

bool hasLeftCall(pid_t pid, pid_t tid, long call) {
  const ThreadCall where = threadCall(pid, tid);
  return where.state == ThreadCall::State::Gone ||
         (where.state == ThreadCall::State::Blocked && where.call != call);
}

std::optional<ProcessSnapshot> readProcess(pid_t pidOrTid) {
  const std::string base = "/proc/" + std::to_string(pidOrTid);
  auto status = readSmallFile(base + "/status");
  if (!status) return std::nullopt;
  ProcessSnapshot s;
  if (!parseStatus(*status, s)) return std::nullopt;
  struct stat ns {};
  // Only capabilities make the namespace matter: most processes have none, and skip the look.
  s.initialUserNamespace =
      s.effectiveCapabilities == 0 ||
      (stat((base + "/ns/user").c_str(), &ns) == 0 && inInitialUserNamespace(ns));

  const std::string processBase = "/proc/" + std::to_string(s.pid);
  auto start = statField22(s.pid);
  if (!start) return std::nullopt;
  std::uint32_t loginUid = 0xFFFFFFFFu;
  if (auto text = readSmallFile(processBase + "/loginuid")) loginUid = parseLoginUid(*text);
  finishToken(s, loginUid, *start);
  s.executable = readLink(processBase + "/exe");
  return s;
}

KeptFilesBudget::KeptFilesBudget(std::size_t descriptorLimit)
    : total_((descriptorLimit -
              std::min(descriptorLimit, std::max<std::size_t>(descriptorLimit / 4, 256))) /
             kDescriptorsPerSet),
      perUser_(std::max<std::size_t>(total_ / 8, 1)) {}

KeptFilesBudget& KeptFilesBudget::shared() {
  static KeptFilesBudget* budget = [] {
    rlimit limit{};
    std::size_t descriptors = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      descriptors = static_cast<std::size_t>(limit.rlim_cur);
    }
    return new KeptFilesBudget(descriptors);
  }();
  return *budget;
}

bool KeptFilesBudget::take(uid_t uid) {
  std::lock_guard lock(mutex_);
  if (taken_ >= total_) return false;
  std::size_t& own = byUser_[uid];
  if (own >= perUser_) return false;
  ++own;
  ++taken_;
  return true;
}

void KeptFilesBudget::giveBack(uid_t uid) {
  std::lock_guard lock(mutex_);
  auto it = byUser_.find(uid);
  if (it == byUser_.end()) return;
  --taken_;
  if (--it->second == 0) byUser_.erase(it);
}

ProcessFiles::~ProcessFiles() {
  if (budgetHolder_) KeptFilesBudget::shared().giveBack(*budgetHolder_);
}

std::shared_ptr<const ProcessFiles> ProcessFiles::open(pid_t pid,
                                                       std::optional<ProcessSnapshot>* notice,
                                                       std::uint64_t umaskStamp) {
  return openFor(pid, false, notice, umaskStamp);
}

std::shared_ptr<const ProcessFiles> ProcessFiles::openThread(pid_t tid) {
  return openFor(tid, true, nullptr, 0);
}

std::shared_ptr<const ProcessFiles> ProcessFiles::openFor(pid_t id, bool thread,
                                                          std::optional<ProcessSnapshot>* notice,
                                                          std::uint64_t umaskStamp) {
  auto files = std::shared_ptr<ProcessFiles>(new ProcessFiles());
  // Every file through one directory, so all of them belong to the same process (or thread)
  // even if the id is reused meanwhile; once it is gone, each read fails.
  files->directory_ =
      UniqueFd(::open(("/proc/" + std::to_string(id)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!files->directory_) return nullptr;
  const int dir = files->directory_.get();
  files->status_ = UniqueFd(openat(dir, "status", O_RDONLY | O_CLOEXEC));
  if (!files->status_) return nullptr;
  // Read through the directory after it, the status proves the pidfd names the same process
  // (a thread's, the thread itself).
  files->pidfd_ =
      UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, id, thread ? linux_abi::kPidfdThread : 0)));
  char buffer[4096];
  // A thread's id opens its own directory too: its Tgid tells which it is.
  auto status = reread(files->status_.get(), buffer, sizeof buffer);
  if (!status) return nullptr;
  auto tgid = numbers(field(*status, "Tgid"));
  if (tgid.empty() || (static_cast<pid_t>(tgid[0]) != id) != thread) return nullptr;
  // A status longer than the buffer (thousands of groups) is left to a whole read.
  ProcessSnapshot first;
  const bool noticeRead =
      notice != nullptr && status->size() < sizeof buffer && parseStatus(*status, first);
  // Counted against the process's real user, which a process cannot shed as it can make its
  // /proc entries root's.
  const auto uids = numbers(field(*status, "Uid"));
  if (uids.empty() || !KeptFilesBudget::shared().take(static_cast<uid_t>(uids[0]))) return nullptr;
  files->budgetHolder_ = static_cast<uid_t>(uids[0]);
  const auto process = static_cast<pid_t>(tgid[0]);
  // The login uid and start time are the process's: a thread's come from its process's
  // directory, which holds that process as long as the thread lives (checked below).
  UniqueFd processDirectory;
  if (thread) {
    processDirectory = UniqueFd(
        ::open(("/proc/" + std::to_string(process)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!processDirectory) return nullptr;
  }
  const int processDir = thread ? processDirectory.get() : dir;
  files->loginUid_ = UniqueFd(openat(processDir, "loginuid", O_RDONLY | O_CLOEXEC));
  files->root_ = UniqueFd(openat(dir, "root", O_PATH | O_CLOEXEC));
  UniqueFd stat(openat(processDir, "stat", O_RDONLY | O_CLOEXEC));
  if (!stat) return nullptr;
  auto text = reread(stat.get(), buffer, sizeof buffer);
  if (!text) return nullptr;
  auto start = startTimeFromStat(*text);
  if (!start) return nullptr;
  if (thread && !reread(files->status_.get(), buffer, sizeof buffer)) return nullptr;
  files->startTime_ = *start;
  files->pid_ = process;
  files->thread_ = thread;
  if (noticeRead) {
    first.initialUserNamespace =
        first.effectiveCapabilities == 0 || files->inInitialNamespace(0, true);
    std::uint32_t loginUid = 0xFFFFFFFFu;
    if (files->loginUid_) {
      if (auto text = reread(files->loginUid_.get(), buffer, 32)) loginUid = parseLoginUid(*text);
    }
    // Read before the process was followed, and so before any call of its own that could
    // change it: every such call is answered only once the process is followed, and drops it.
    if (files->pidfd_) {
      files->identity_ = first;
      files->identityUmask_ = umaskStamp;
    }
    finishToken(first, loginUid, *start);
    *notice = std::move(first);
  }
  return files;
}

std::optional<ProcessSnapshot> ProcessFiles::read(Read how, std::uint64_t umaskStamp) const {
  return read(how, umaskStamp, nullptr);
}

bool ProcessFiles::proveLife(ProcessSnapshot& s, LifeOwed owed, bool shownAlive) const {
  bool alive = shownAlive;
  if (owed.loginUid) {
    char buffer[32];
    std::uint32_t loginUid = 0xFFFFFFFFu;
    if (auto text = reread(loginUid_.get(), buffer, sizeof buffer)) {
      loginUid = parseLoginUid(*text);
      alive = alive || !thread_;
    }
    finishToken(s, loginUid, startTime_);
  }
  return alive || syscall(SYS_pidfd_send_signal, pidfd_.get(), 0, nullptr, 0) == 0;
}

std::optional<ProcessSnapshot> ProcessFiles::read(Read how, std::uint64_t umaskStamp,
                                                  std::optional<LifeOwed>* owed) const {
  char buffer[4096];
  const int dir = directory_.get();
  ProcessSnapshot s;
  std::uint64_t identityEpoch = 0;
  bool kept = false;
  {
    std::lock_guard lock(keptMutex_);
    identityEpoch = epoch_;
    const bool umaskHolds = SharedFsChanges::holdsAt(identityUmask_, umaskStamp);
    if (identity_ && (how == Read::Call || (how == Read::CallCreating && umaskHolds))) {
      s = *identity_;
      kept = true;
    }
  }
  if (!kept) {
    auto status = reread(status_.get(), buffer, sizeof buffer);
    if (!status) return std::nullopt;
    std::string whole;
    if (status->size() == sizeof buffer) {
      // Longer than the buffer (thousands of groups): read all of it.
      UniqueFd fd(openat(dir, "status", O_RDONLY | O_CLOEXEC));
      if (!fd) return std::nullopt;
      for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0) return std::nullopt;
        whole.append(buffer, static_cast<std::size_t>(n));
      }
      status = whole;
    }
    if (!parseStatus(*status, s) || s.pid != pid_) return std::nullopt;
    s.initialUserNamespace =
        s.effectiveCapabilities == 0 || inInitialNamespace(identityEpoch, how != Read::Notice);
    if (how != Read::Notice && pidfd_) {
      std::lock_guard lock(keptMutex_);
      if (epoch_ == identityEpoch && execsPending_ == 0) {
        identity_ = s;
        identityUmask_ = umaskStamp;
      }
    }
  }
  // Served from what is kept, it must be shown to live still (its pid may name another process
  // once it is gone): by a read of one of its files, else by its pidfd.
  bool alive = !kept;
  // Capabilities it may raise at will (permitted) count too: it could raise one, change what
  // is kept, and drop it again between two of its calls.
  const bool privileged = s.effectiveCapabilities != 0 || s.permittedCapabilities != 0;
  std::optional<std::uint32_t> loginUid;
  bool haveExecutable = false;
  std::uint64_t epoch = 0;
  bool keepLoginUid = false;
  bool keepExecutable = false;
  std::shared_ptr<const ProcessFiles> process;
  {
    std::lock_guard lock(keptMutex_);
    if (privileged) {
      // What it changes now must not be kept past its capabilities.
      loginUidKept_.reset();
    } else {
      loginUid = loginUidKept_;
    }
    if (!executableUnsettled_ && execsPending_ == 0 && executable_) {
      s.executable = *executable_;
      haveExecutable = true;
    }
    if (!haveExecutable) process = process_.lock();
    epoch = epoch_;
    keepLoginUid = !privileged && execsPending_ == 0;
    keepExecutable = !thread_ && !executableUnsettled_ && execsPending_ == 0;
  }
  // Where it is read on every call (a privileged process's, or one not set yet), the proof left
  // to the caller reads it.
  const bool loginUidOwed = owed != nullptr && kept && !loginUid && loginUid_;
  if (!loginUid && !loginUidOwed) {
    loginUid = 0xFFFFFFFFu;
    if (loginUid_) {
      if (auto text = reread(loginUid_.get(), buffer, 32)) {
        loginUid = parseLoginUid(*text);
        // The process's file: it shows a thread alive no more than its process.
        alive = alive || !thread_;
      }
    }
    if (keepLoginUid && *loginUid != 0xFFFFFFFFu) {
      std::lock_guard lock(keptMutex_);
      if (epoch == epoch_) loginUidKept_ = loginUid;
    }
  }
  finishToken(s, loginUid.value_or(0xFFFFFFFFu), startTime_);
  ProcessFiles::Settled ofProcess;
  if (!haveExecutable && process) {
    ofProcess = process->settledExecutable();
    if (ofProcess.executable) {
      s.executable = std::move(*ofProcess.executable);
      haveExecutable = true;
    }
  }
  if (!haveExecutable) {
    char link[4096];
    const ssize_t n = readlinkat(dir, "exe", link, sizeof link);
    if (n > 0 && n < static_cast<ssize_t>(sizeof link)) {
      s.executable.assign(link, static_cast<std::size_t>(n));
      if (keepExecutable) {
        std::lock_guard lock(keptMutex_);
        if (epoch == epoch_) executable_ = s.executable;
      }
      if (ofProcess.settled) process->keepRead(s.executable, ofProcess.epoch);
    }
  }
  if (!alive && owed != nullptr) {
    *owed = LifeOwed{loginUidOwed};
  } else if (!alive && syscall(SYS_pidfd_send_signal, pidfd_.get(), 0, nullptr, 0) != 0) {
    return std::nullopt;
  }
  return s;
}

tl::expected<std::shared_ptr<const UniqueFd>, int> ProcessFiles::workingDirectory(
    std::uint64_t stamp) const {
  {
    std::lock_guard lock(keptMutex_);
    if (workingDirectory_ && SharedFsChanges::holdsAt(workingDirectoryStamp_, stamp)) {
      return workingDirectory_;
    }
  }
  UniqueFd fd(openat(directory_.get(), "cwd", O_PATH | O_CLOEXEC));
  if (!fd) return tl::unexpected(errno);
  auto opened = std::make_shared<const UniqueFd>(std::move(fd));
  if (stamp != SharedFsChanges::kUnsettled) {
    std::shared_ptr<const UniqueFd> replaced;  // closed once its last call is done, unlocked
    std::lock_guard lock(keptMutex_);
    replaced = std::exchange(workingDirectory_, opened);
    workingDirectoryStamp_ = stamp;
  }
  return opened;
}

void ProcessFiles::releaseWorkingDirectory(std::uint64_t stamp) const {
  std::shared_ptr<const UniqueFd> gone;
  std::lock_guard lock(keptMutex_);
  if (workingDirectory_ && workingDirectoryStamp_ != stamp) gone = std::move(workingDirectory_);
}

bool ProcessFiles::inInitialNamespace(std::uint64_t identityEpoch, bool keep) const {
  {
    std::lock_guard lock(keptMutex_);
    if (initialNamespace_) return *initialNamespace_;
  }
  struct stat ns {};
  if (fstatat(directory_.get(), "ns/user", &ns, 0) != 0) return false;
  const bool initial = inInitialUserNamespace(ns);
  std::lock_guard lock(keptMutex_);
  if (keep && epoch_ == identityEpoch) initialNamespace_ = initial;
  return initial;
}

void ProcessFiles::inheritExecutable(const ProcessFiles& parent) const {
  std::optional<std::string> executable;
  {
    std::lock_guard lock(parent.keptMutex_);
    if (parent.executableUnsettled_ || parent.execsPending_ != 0) return;
    executable = parent.executable_;
  }
  if (!executable) return;
  std::lock_guard lock(keptMutex_);
  if (!executable_ && !executableUnsettled_ && execsPending_ == 0 && !thread_) {
    executable_ = std::move(executable);
  }
}

void ProcessFiles::useProcess(std::shared_ptr<const ProcessFiles> process) const {
  std::lock_guard lock(keptMutex_);
  if (thread_) process_ = std::move(process);
}

ProcessFiles::Settled ProcessFiles::settledExecutable() const {
  std::lock_guard lock(keptMutex_);
  if (executableUnsettled_ || execsPending_ != 0 || thread_) return {};
  return {true, executable_, epoch_};
}

void ProcessFiles::keepRead(std::string executable, std::uint64_t epoch) const {
  std::lock_guard lock(keptMutex_);
  if (epoch == epoch_ && !executableUnsettled_ && execsPending_ == 0 && !executable_) {
    executable_ = std::move(executable);
  }
}

void ProcessFiles::execAllowed() const {
  std::lock_guard lock(keptMutex_);
  ++epoch_;
  ++execsPending_;
  executable_.reset();
  identity_.reset();
}

std::uint64_t ProcessFiles::execNoticed() const {
  std::lock_guard lock(keptMutex_);
  ++epoch_;
  if (execsPending_ > 0) --execsPending_;
  executable_.reset();
  identity_.reset();
  return epoch_;
}

void ProcessFiles::execVerified(std::string path, std::uint64_t noticed) const {
  std::lock_guard lock(keptMutex_);
  if (epoch_ == noticed && execsPending_ == 0 && !executableUnsettled_ && !thread_ &&
      !path.empty()) {
    executable_ = std::move(path);
  }
}

void ProcessFiles::identityChanging() const {
  std::lock_guard lock(keptMutex_);
  ++epoch_;
  identity_.reset();
  initialNamespace_.reset();
}

void ProcessFiles::executableMayChange() const {
  std::lock_guard lock(keptMutex_);
  ++epoch_;
  executableUnsettled_ = true;
  executable_.reset();
}

void ProcessFiles::parentGone(pid_t parent) const {
  std::lock_guard lock(keptMutex_);
  if (!identity_ || identity_->ppid != parent) return;
  ++epoch_;
  identity_.reset();
}

std::optional<ProcessToken> tokenOf(pid_t pid) {
  auto s = readProcess(pid);
  if (!s) return std::nullopt;
  return s->token;
}

}  // namespace tarn::platform
