/*
 * Runs a real event source against a list of deny rules and lets a test stall its decisions or its
 * process notices at a chosen point. The source calls back into judge, the notice sink and the
 * tree-empty sink; each appends to a record under mutex_, and the accessors return copies taken
 * under the same lock. Stalls use holdMutex_ and one condition variable, and each wait inside a
 * callback gives up after 20 seconds. The two mutexes are never held together, so a stalled
 * callback does not block the accessors. run launches a command, registers its listener with the
 * source, drains its output and reaps it.
 */
#include "SupervisorFixture.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "es/linux/SupervisedLaunch.h"

namespace tarn::platform::testing {

namespace {
// Thread-local, so only notices delivered on the registering thread itself skip the hold; one
// arriving on another thread meanwhile still waits. run does not set it.
thread_local bool registering = false;  // within Supervisor::addSession
}  // namespace

Supervisor::Supervisor(std::chrono::milliseconds decisionBudget, std::string daemonServiceSocket,
                       ne::NameServers::Sources nameServers) {
  LinuxEventSourceCallbacks cb;
  cb.decisionBudget = decisionBudget;
  cb.daemonServiceSocket = std::move(daemonServiceSocket);
  cb.nameServers = std::move(nameServers);
  cb.judge = [this](const SyscallEvent& e) { return judge(e); };
  cb.notice = [this](const ProcessNotice& n) {
    if (!registering) {
      std::unique_lock held(holdMutex_);
      noticeHeld_ = noticesHeldUntil_.has_value();
      holdChanged_.notify_all();
      // With no hold in force the predicate is already true and this returns at once. Waiting
      // frees holdMutex_, which is what lets judge or releaseNotices end the hold. The notice is
      // recorded only afterwards, so notices() does not show it while it is held.
      holdChanged_.wait_for(held, std::chrono::seconds(20), [&] { return !noticesHeldUntil_; });
      noticeHeld_ = false;
    }
    std::lock_guard lock(mutex_);
    notices_.push_back(n);
  };
  cb.treeEmpty = [this](std::uint64_t id) {
    std::lock_guard lock(mutex_);
    emptied_.push_back(id);
  };
  // On failure source_ stays null, so a test must check unavailable() before it calls run,
  // addSession or source().
  auto source = LinuxEventSource::create(std::move(cb));
  if (!source) {
    unavailable_ = "the event source cannot start here (code " +
                   std::to_string(static_cast<int>(source.error())) + ")";
    return;
  }
  source_ = std::move(*source);
}

// source_ is declared first and would be destroyed last, after the mutexes and records its
// callbacks use. Resetting it here ends it while they still exist.
Supervisor::~Supervisor() { source_.reset(); }

std::string Supervisor::probe() { return TARN_ES_PROBE; }

void Supervisor::deny(DenyRule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
}

void Supervisor::hold(const std::string& path) {
  std::lock_guard lock(holdMutex_);
  // One path at a time: a second call replaces the first, and an empty path holds nothing.
  held_ = path;
}

void Supervisor::release() {
  std::lock_guard lock(holdMutex_);
  held_.clear();
  // Waiters with different conditions share holdChanged_, so every change wakes them all and each
  // checks its own predicate again.
  holdChanged_.notify_all();
}

bool Supervisor::waitHolding(int seconds) {
  std::unique_lock lock(holdMutex_);
  return holdChanged_.wait_for(lock, std::chrono::seconds(seconds), [&] { return holding_; });
}

pid_t Supervisor::heldProcess() {
  std::lock_guard lock(holdMutex_);
  return heldProcess_;
}

void Supervisor::holdNoticesUntil(SyscallEventKind kind, const std::string& path) {
  std::lock_guard lock(holdMutex_);
  noticesHeldUntil_ = std::pair{kind, path};
}

bool Supervisor::waitNoticeHeld(int seconds) {
  std::unique_lock lock(holdMutex_);
  return holdChanged_.wait_for(lock, std::chrono::seconds(seconds), [&] { return noticeHeld_; });
}

void Supervisor::releaseNotices() {
  std::lock_guard lock(holdMutex_);
  noticesHeldUntil_.reset();
  holdChanged_.notify_all();
}

tl::expected<std::uint64_t, std::string> Supervisor::addSession(UniqueFd listener, pid_t root,
                                                                pid_t launcher) {
  registering = true;
  auto id = source_->addSessionListener(std::move(listener), 0, root, launcher);
  registering = false;
  return id;
}

bool sendMessage(int socket, char byte, int fd, pid_t pid) {
  // A fixed frame, the byte and then the pid: 5 bytes where pid_t has 4. The pid sits unaligned at
  // offset 1, hence memcpy on both sides.
  char data[1 + sizeof(pid_t)];
  data[0] = byte;
  std::memcpy(data + 1, &pid, sizeof pid);
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  // MSG_NOSIGNAL turns a peer that is gone into a false return instead of a SIGPIPE that would end
  // the test. The caller keeps its own fd; the receiver gets a duplicate.
  return sendmsg(socket, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof data);
}

char receiveMessage(int socket, UniqueFd* fd, pid_t* pid) {
  char data[1 + sizeof(pid_t)] = {};
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // A closed peer, an error or a frame of another size all give 0. MSG_CMSG_CLOEXEC keeps the
  // received descriptor from leaking into commands launched later.
  if (recvmsg(socket, &msg, MSG_CMSG_CLOEXEC) != static_cast<ssize_t>(sizeof data)) return 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && fd != nullptr) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(c), sizeof received);
      fd->reset(received);
    }
  }
  if (pid != nullptr) std::memcpy(pid, data + 1, sizeof *pid);
  return data[0];
}

namespace {

// The calling thread's own ids and capabilities (raw calls: per thread, not per process).
bool hasDaemonIdentity() {
  // Version 3 splits capabilities over two 32-bit words, so capget needs room for both;
  // CAP_DAC_OVERRIDE is number 1 and so lies in caps[0].
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2] = {};
  if (syscall(SYS_capget, &header, caps) != 0) return false;
  const bool overrides = (caps[0].effective & (1u << CAP_DAC_OVERRIDE)) != 0;
  // No call just reads the filesystem ids. Setting them to the invalid id -1 changes nothing and
  // returns the current one.
  return syscall(SYS_geteuid) == 0 && syscall(SYS_setfsuid, -1) == 0 && syscall(SYS_getegid) == 0 &&
         syscall(SYS_setfsgid, -1) == 0 && overrides;
}

}  // namespace

// Called by the source for each decision; true allows. The event is recorded after any hold, so
// events() lacks it while it waits. Every rule denies, so their order does not matter and an event
// no rule matches is allowed.
bool Supervisor::judge(const SyscallEvent& e) {
  if (!hasDaemonIdentity()) judgedAsAnother_ = true;
  if (judgeTime_.count() > 0) std::this_thread::sleep_for(judgeTime_);
  {
    std::unique_lock held(holdMutex_);
    if (noticesHeldUntil_ && noticesHeldUntil_->first == e.kind &&
        noticesHeldUntil_->second == e.file.path) {
      noticesHeldUntil_.reset();
      holdChanged_.notify_all();
    }
    if (!held_.empty() && e.file.path == held_) {
      holding_ = true;
      // Set before the lock is freed, so heldProcess() is right as soon as waitHolding returns
      // true. It keeps its value after the hold ends.
      heldProcess_ = e.process.pid;
      holdChanged_.notify_all();
      holdChanged_.wait_for(held, std::chrono::seconds(20), [&] { return held_.empty(); });
      holding_ = false;
    }
  }
  std::lock_guard lock(mutex_);
  events_.push_back(e);
  for (const auto& r : rules_) {
    if (r.kind != e.kind) continue;
    if (!r.argument.empty() &&
        std::find(e.arguments.begin(), e.arguments.end(), r.argument) == e.arguments.end()) {
      continue;
    }
    // Flows are matched by port alone and the rule's path is ignored. Port 0 denies every flow; a
    // rule for 443 lets a flow to 80 go on to the next rule.
    if (e.kind == SyscallEventKind::NetworkFlow) {
      if (r.port == 0 || r.port == e.flow.port) return false;
      continue;
    }
    // "/tmp/a/" matches "/tmp/a/b" but neither "/tmp/ab" nor "/tmp/a"; without the slash only the
    // exact path matches. The empty test comes first because back() needs a character.
    auto matches = [&](const std::string& path) {
      if (r.path.empty() || path == r.path) return true;
      return r.path.back() == '/' && path.rfind(r.path, 0) == 0;
    };
    if (matches(e.file.path) || (!e.secondFile.path.empty() && matches(e.secondFile.path))) {
      return false;
    }
  }
  return true;
}

RunResult Supervisor::run(const std::vector<std::string>& argv, bool captureOutput) {
  RunResult result;
  int out[2] = {-1, -1};
  if (captureOutput && pipe2(out, O_CLOEXEC) != 0) return result;
  SupervisedLaunchSpec spec;
  spec.executable = argv.front();
  spec.arguments = argv;
  spec.standardOutput = out[1];
  std::shared_ptr<const ReadFloor> floor;
  UniqueFd ruleset;
  // The launched command's ruleset and the floor given to the source are built from the same
  // roots, so what the source relies on agrees with what the command is held to.
  if (!floorRoots_.empty()) {
    auto built = buildReadFloorRuleset(floorRoots_);
    if (!built) {
      if (captureOutput) close(out[0]), close(out[1]);
      result.launchError = std::string("no read floor: ") + std::strerror(built.error());
      return result;
    }
    ruleset = std::move(*built);
    floor = std::make_shared<const ReadFloor>(floorRoots_);
  }
  // Moves the ruleset out, so it can be handed over only once.
  spec.readFloor = [&ruleset] { return std::move(ruleset); };
  auto child = launchSupervised(spec, [this, floor](UniqueFd listener, pid_t pid) {
    auto id = source_->addSessionListener(std::move(listener), 0, pid, 0, floor);
    if (!id) return false;
    std::lock_guard lock(mutex_);
    lastSession_ = *id;
    return true;
  });
  // While this process keeps the write end open, the read loop below would never see end of file.
  if (captureOutput) close(out[1]);
  if (!child) {
    if (captureOutput) close(out[0]);
    result.launchError = child.error();
    return result;
  }
  if (captureOutput) {
    char buf[4096];
    ssize_t n;
    // Drained before waitpid: a command that fills the pipe blocks until someone reads, and
    // waiting first would hang both. The loop ends once every process that inherited the write end
    // has closed it.
    while ((n = read(out[0], buf, sizeof buf)) > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
  }
  int status = 0;
  while (waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::vector<SyscallEvent> Supervisor::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<ProcessNotice> Supervisor::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

std::vector<std::uint64_t> Supervisor::emptied() const {
  std::lock_guard lock(mutex_);
  return emptied_;
}

bool Supervisor::sawEvent(SyscallEventKind kind, const std::string& path) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : events_) {
    if (e.kind == kind && (path.empty() || e.file.path == path || e.secondFile.path == path)) {
      return true;
    }
  }
  return false;
}

// Forgets events and notices only; rules, holds, emptied sessions and lastSession_ stay.
void Supervisor::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  notices_.clear();
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/tarn-es-XXXXXX";
  path_ = mkdtemp(tmpl);
  // mkdtemp creates the directory with mode 0700; 0755 lets commands running as another user reach
  // the files in it.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  // The temporary stream closes at the end of this statement, so the content is in the file before
  // its path is returned.
  std::ofstream(p) << content;
  return p;
}

std::string TempDir::sub(const std::string& name) const {
  std::string p = path_ + "/" + name;
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace tarn::platform::testing
