#include "es/linux/LinuxEventSource.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "es/linux/CallContext.h"
#include "es/linux/FlowPool.h"
#include "es/linux/ProcConnector.h"
#include "es/linux/ProcessInfo.h"
#include "es/linux/SeccompFilter.h"
#include "es/linux/SessionWorkers.h"
#include "es/linux/SharedFsChanges.h"
#include "es/linux/WakePlacement.h"
#include "es/linux/calls/CallTable.h"
#include "es/linux/calls/Handlers.h"
#include "log/Log.h"

namespace tarn::platform {
namespace {

const Logger& logger() {
  static const Logger log("xyz.quorlin.tarn-daemon", "es-linux");
  return log;
}

// The pid of an epoll entry; the stop event uses a value no pid takes.
constexpr std::uint64_t kStopKey = ~0ULL;
// How long the connector's reports may wait for the loop while any process is followed. No one
// waits on the connector's socket, so that a report wakes no thread on the processor of the
// process it tells of (a wake-up there is the most costly part of a report): the calls that need
// a report read it themselves (a new process's first call its fork, the first call after an exec
// its exec), and the loop reads the rest this often, and before it takes any exit.
constexpr int kReportsWaitMs = 20;
constexpr std::chrono::seconds kForgetGoneEvery{5};

// Threads remembered per process (see Impl::threads), and of those, how many keep files open
// (five descriptors each): past it a thread's calls read its /proc files afresh.
constexpr std::size_t kThreadsKept = 1024;
constexpr std::size_t kThreadFilesKept = 64;

bool isExecCall(long nr) noexcept { return calls::rowOf(nr).handler == calls::Handler::Exec; }

void sendAnswer(const NotifyListener& l, const seccomp_notif& n, Answer& a,
                WakePlacement& placement) {
  switch (a.type) {
    case Answer::Type::Drop:
      return;
    case Answer::Type::HandOff:  // never sent: handed off before
      l.answerErrno(n.id, EPERM);
      return;
    case Answer::Type::Errno:
      l.answerErrno(n.id, a.error);
      return;
    case Answer::Type::Value:
      l.answerValue(n.id, a.value);
      return;
    case Answer::Type::Continue:
      if (isExecCall(n.data.nr)) placement.beforeExecAnswer();
      l.answerContinue(n.id);
      return;
    case Answer::Type::InstallFd: {
      const int rc =
          placement.around([&] { return l.answerWithFd(n.id, a.fd.get(), a.closeOnExec); });
      // ENOENT: the process is gone. Anything else (EMFILE) is the call's result.
      if (rc < 0 && rc != -ENOENT) l.answerErrno(n.id, -rc);
      return;
    }
  }
}

std::optional<std::pair<dev_t, ino_t>> exeIdentity(pid_t pid) {
  struct stat st {};
  if (stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// The same through the process's kept /proc directory, which names no other process.
std::optional<std::pair<dev_t, ino_t>> exeIdentity(const ProcessFiles& files) {
  struct stat st {};
  if (fstatat(files.directory(), "exe", &st, 0) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// The arguments the process's program started with, as the kernel copied them (each followed by
// a NUL); empty when it is gone. Read through its kept /proc directory when there is one.
std::string commandLineOf(pid_t pid, int directory) {
  const UniqueFd fd(directory >= 0 ? openat(directory, "cmdline", O_RDONLY | O_CLOEXEC)
                                   : open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(),
                                          O_RDONLY | O_CLOEXEC));
  std::string out;
  if (!fd) return out;
  char buffer[16384];
  for (ssize_t n; (n = read(fd.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

struct LinuxEventSource::Impl {
  struct Tracked {
    std::uint64_t session = 0;
    ProcessToken token{};
    pid_t ppid = 0;
    UniqueFd pidfd;
    std::optional<std::pair<dev_t, ino_t>> exe;
    std::shared_ptr<const ProcessFiles> files;  // read for each call of the process
    // The pidfd watched for its exit: the kept files' own, else `pidfd`.
    int watched() const { return files && files->pidfd() >= 0 ? files->pidfd() : pidfd.get(); }
    std::vector<pid_t> threads;   // its other threads seen in calls
    std::size_t threadFiles = 0;  // how many of them keep files
    // CLOCK_MONOTONIC ns from which the session follows it; 0 for a child followed from its fork.
    std::uint64_t since = 0;
    // Whether a connector report made at `at` is of something done before it was followed (by
    // an earlier holder of its pid, or by itself before it joined its session).
    bool before(std::uint64_t at) const {
      return at != 0 && (at < since || happenedBeforeStart(at, token));
    }
  };
  struct Session {
    uid_t owner = 0;
    std::unique_ptr<SessionWorkers> workers;
  };

  LinuxEventSourceCallbacks callbacks;
  ProcConnector connector;
  UniqueFd epoll;
  UniqueFd wake;  // eventfd: sessions to reap, or stop
  ExecApprovals approvals;
  ListingMarks listings;
  SharedFsChanges umasks;
  SharedFsChanges workingDirectories;
  std::atomic<std::int64_t> nextQuietLook{0};  // steady clock; see settleQuietChanges
  // The loop's own: when it next looks for kept working directories to let go, and the stamp
  // it last let them go under.
  std::chrono::steady_clock::time_point nextCwdRelease{};
  std::chrono::steady_clock::time_point nextForgetGone{};  // the loop's own
  std::uint64_t cwdReleasedAt = SharedFsChanges::kUnsettled;
  std::mutex connectorMutex;  // one reader at a time, and its reports acted on in order
  std::mutex noticeMutex;     // guards pendingNotices
  std::deque<ProcessNotice> pendingNotices;
  DecisionDeadlines deadlines;
  ServiceConnects services;
  NameServerPorts nameServerPorts;
  WakePlacement placement;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> deadToReap{false};  // a process was followed that had no pidfd

  mutable std::mutex trackMutex;  // guards tracked and threads
  std::unordered_map<pid_t, Tracked> tracked;
  // Threads other than a main one, and their kept files when they could be opened. Forgotten
  // with their process, or when their files no longer read (the id names another by then).
  struct Thread {
    pid_t process = 0;
    std::shared_ptr<const ProcessFiles> files;
  };
  std::unordered_map<pid_t, Thread> threads;

  mutable std::mutex sessionMutex;  // guards sessions, emptied, nextSession
  std::map<std::uint64_t, Session> sessions;
  std::deque<std::uint64_t> emptied;
  std::uint64_t nextSession = 1;

  // Last: their workers stop before the members they use go. Accepts wait for connections as
  // long as a server waits, and a blocking send for room as long as its peer does not read, so
  // they have workers of their own.
  FlowPool flows;
  FlowPool accepts{FlowPool::kMaxWaiting};

  Impl(LinuxEventSourceCallbacks cb, ProcConnector conn)
      : callbacks(std::move(cb)),
        connector(std::move(conn)),
        epoll(epoll_create1(EPOLL_CLOEXEC)),
        wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        deadlines(callbacks.decisionBudget),
        services(callbacks.daemonServiceSocket),
        nameServerPorts(callbacks.nameServers) {}

  // Notices of the connector's events and of exits are queued, and handed on in order by the
  // loop: the connector is also read by a thread answering a call (see checkedExec), which must
  // not wait for the notice sink. What such a thread queues the loop hands on at its next turn.
  void notice(ProcessNotice n) {
    std::lock_guard lock(noticeMutex);
    pendingNotices.push_back(std::move(n));
  }

  // The loop's own: hands on the queued notices.
  void deliverNotices() {
    for (;;) {
      ProcessNotice n;
      {
        std::lock_guard lock(noticeMutex);
        if (pendingNotices.empty()) return;
        n = std::move(pendingNotices.front());
        pendingNotices.pop_front();
      }
      if (callbacks.notice) callbacks.notice(n);
    }
  }

  // Reads the fork, exec and exit reports waiting on the connector and acts on them; true when
  // some were lost (the followed trees were scanned again instead).
  //
  // A call that needs a report (an exec's check) waits for the lock asleep. Spinning for it
  // was tried (up to 200 µs): on an 8-processor guest each program start took a sixth longer
  // and the daemon more CPU.
  bool readConnector() {
    std::lock_guard lock(connectorMutex);
    return readConnectorLocked();
  }

  // The same unless another thread reads the connector now; false then, and nothing was read.
  bool tryReadConnector() {
    std::unique_lock lock(connectorMutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    readConnectorLocked();
    return true;
  }

  // Under connectorMutex.
  bool readConnectorLocked() {
    auto result = connector.read([this](const ProcConnector::Event& e) {
      switch (e.kind) {
        case ProcConnector::Event::Kind::Fork:
          onFork(e.pid, e.child, e.at);
          break;
        case ProcConnector::Event::Kind::Exec:
          onExec(e.pid, e.at);
          break;
        case ProcConnector::Event::Kind::Exit:
          break;  // the pidfd tells exactly when the whole process is gone
      }
    });
    if (result != ProcConnector::ReadResult::Overflow) return false;
    logger().error("proc connector overflowed - rescanning session processes");
    rescan();
    return true;
  }

  // Before any call of a process whose exec was let go on is answered, the exec is checked: its
  // report is on the connector by the time the new program calls (the kernel sends it before
  // the program runs), so it is read now rather than waiting for the loop. A call of the very
  // thread that exec'd with no report read means its exec failed. Where reports were lost, the
  // caller's exec is checked by what runs now, and a failed one is taken for a mismatch.
  ExecApprovals::State checkedExec(pid_t pid, pid_t thread) {
    if (approvals.state(pid) != ExecApprovals::State::Awaiting) return approvals.state(pid);
    const bool lost = readConnector();
    if (lost && approvals.hasThread(pid, thread)) onExec(pid);
    approvals.settle(pid, thread);
    return approvals.state(pid);
  }

  // Kills a followed process through the pidfd watched for its exit, so that a pid reused
  // meanwhile is never reached. One without a pidfd was gone before it could be opened.
  void killTracked(pid_t pid) {
    std::lock_guard lock(trackMutex);
    auto it = tracked.find(pid);
    if (it == tracked.end() || it->second.watched() < 0) return;
    syscall(SYS_pidfd_send_signal, it->second.watched(), SIGKILL, nullptr, 0);
  }

  // Follows a process from now on; false when it is already followed.
  // `exe`: its executable when known (a child's is its parent's).
  bool track(std::uint64_t session, pid_t pid, pid_t ppid, const ProcessToken& token,
             std::shared_ptr<const ProcessFiles> files = nullptr, std::uint64_t since = 0,
             std::optional<std::pair<dev_t, ino_t>> exe = std::nullopt) {
    // Before anyone can take it for followed: its exec is then reported, whatever the
    // connector's filter drops.
    connector.follow(pid);
    if (!files) files = ProcessFiles::open(pid);
    // Its exe and pidfd are read before the lock, which every answer takes.
    Tracked t;
    t.files = std::move(files);
    t.session = session;
    t.token = token;
    t.ppid = ppid;
    t.since = since;
    t.exe = exe ? exe : t.files ? exeIdentity(*t.files) : exeIdentity(pid);
    if (t.watched() < 0) t.pidfd = UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    const bool alive = t.watched() >= 0;
    {
      std::lock_guard lock(trackMutex);
      if (tracked.count(pid)) return false;
      // Under the lock: its exit must not be handled before it is followed.
      if (alive) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = static_cast<std::uint64_t>(pid);
        epoll_ctl(epoll.get(), EPOLL_CTL_ADD, t.watched(), &ev);
      }
      tracked.emplace(pid, std::move(t));
    }
    if (!alive) {
      // Gone already: report the exit from the loop like any other.
      deadToReap = true;
      std::uint64_t one = 1;
      if (write(wake.get(), &one, sizeof one) < 0) {
      }
    }
    return true;
  }

  // The kept files of a process's main thread, or with `isThread`, of another thread when
  // the id is one (told there); absent for an unknown id.
  std::shared_ptr<const ProcessFiles> filesOf(pid_t pid, bool* isThread = nullptr) const {
    std::lock_guard lock(trackMutex);
    if (isThread) {
      auto t = threads.find(pid);
      *isThread = t != threads.end();
      if (*isThread) return t->second.files;
    }
    auto it = tracked.find(pid);
    return it == tracked.end() ? nullptr : it->second.files;
  }

  void rememberThread(pid_t tid, pid_t process, std::shared_ptr<const ProcessFiles> files) {
    std::lock_guard lock(trackMutex);
    if (auto known = threads.find(tid); known != threads.end()) {
      if (known->second.process == process && !known->second.files) {
        auto it = tracked.find(process);
        if (files && it != tracked.end() && it->second.threadFiles < kThreadFilesKept) {
          ++it->second.threadFiles;
          if (it->second.files) files->useProcess(it->second.files);
          known->second.files = std::move(files);
        }
        return;
      }
      dropThread(known);
    }
    auto it = tracked.find(process);
    // Bounded: a process that keeps starting threads costs its later ones an open each.
    if (it == tracked.end() || it->second.threads.size() >= kThreadsKept) return;
    if (files && it->second.threadFiles >= kThreadFilesKept) files.reset();
    if (files) ++it->second.threadFiles;
    if (files && it->second.files) files->useProcess(it->second.files);
    threads.emplace(tid, Thread{process, std::move(files)});
    it->second.threads.push_back(tid);
  }

  void forgetThread(pid_t tid) {
    std::lock_guard lock(trackMutex);
    if (auto t = threads.find(tid); t != threads.end()) dropThread(t);
  }

  // Under trackMutex.
  void dropThread(std::unordered_map<pid_t, Thread>::iterator t) {
    if (auto it = tracked.find(t->second.process); it != tracked.end()) {
      auto& ids = it->second.threads;
      ids.erase(std::remove(ids.begin(), ids.end(), t->first), ids.end());
      if (t->second.files) --it->second.threadFiles;
    }
    threads.erase(t);
  }

  bool following() const {
    std::lock_guard lock(trackMutex);
    return !tracked.empty();
  }

  std::optional<std::uint64_t> sessionOf(pid_t pid) const {
    std::lock_guard lock(trackMutex);
    auto it = tracked.find(pid);
    if (it == tracked.end()) return std::nullopt;
    return it->second.session;
  }

  // `at`: when the kernel reported the fork; 0 when found by looking at the processes.
  void onFork(pid_t parent, pid_t child, std::uint64_t at = 0) {
    auto session = sessionOf(parent);
    if (!session) return;
    std::optional<ProcessNotice> known;
    {
      // A call of the child's own may have come first and followed it already.
      std::lock_guard lock(trackMutex);
      auto p = tracked.find(parent);
      // A report read late, of a fork by an earlier holder of the parent's pid or by the parent
      // before it joined the session: its child is no process of the session.
      if (p != tracked.end() && p->second.before(at)) return;
      auto c = tracked.find(child);
      if (p != tracked.end() && c != tracked.end()) {
        known =
            forkNotice(*session, p->second.token, parent, child, c->second.ppid, c->second.token);
      }
    }
    if (known) {
      notice(*known);
      return;
    }
    // The notice's snapshot comes from the status read that opens the child's files.
    std::optional<ProcessSnapshot> snap;
    auto files = ProcessFiles::open(child, &snap, umasks.stamp());
    // Past the budget of kept files the child is read afresh, and followed without them.
    if (!snap) snap = files ? files->read() : readProcess(child);
    if (!snap || snap->pid != child) return;
    // Read late, the report may name a pid handed on to another process since: that one has
    // another parent. (A child whose parent is gone has another too; it is followed from its
    // first call.)
    if (snap->ppid != parent) return;
    ProcessToken parentToken{};
    // The child runs its parent's executable until it execs, and its exec reports come after
    // this one: what the parent is known to run stands for the child's. Not so for a child
    // found by looking (reports were lost), which may have exec'd already.
    std::optional<std::pair<dev_t, ino_t>> exe;
    std::shared_ptr<const ProcessFiles> parentFiles;
    {
      std::lock_guard lock(trackMutex);
      auto it = tracked.find(parent);
      if (it == tracked.end()) return;  // gone meanwhile
      parentToken = it->second.token;
      if (at != 0) {
        exe = it->second.exe;
        parentFiles = it->second.files;
      }
    }
    if (files && parentFiles) files->inheritExecutable(*parentFiles);
    track(*session, child, parent, snap->token, std::move(files), 0, exe);
    noticeFork(*session, parentToken, parent, *snap);
  }

  static ProcessNotice forkNotice(std::uint64_t session, const ProcessToken& parentToken,
                                  pid_t parent, pid_t child, pid_t childParent,
                                  const ProcessToken& childToken) {
    ProcessNotice n;
    n.kind = ProcessNotice::Kind::Fork;
    n.listener = session;
    n.token = parentToken;
    n.pid = parent;
    n.ppid = childParent;
    n.childToken = childToken;
    n.childPid = child;
    return n;
  }

  void noticeFork(std::uint64_t session, const ProcessToken& parentToken, pid_t parent,
                  const ProcessSnapshot& child) {
    notice(forkNotice(session, parentToken, parent, child.pid, child.ppid, child.token));
  }

  // `at`: when the kernel reported the exec; 0 when found by looking at the process.
  void onExec(pid_t pid, std::uint64_t at = 0) {
    ProcessToken token{};
    pid_t ppid = 0;
    std::uint64_t session = 0;
    std::shared_ptr<const ProcessFiles> files;
    std::uint64_t noticed = 0;
    {
      std::lock_guard lock(trackMutex);
      auto it = tracked.find(pid);
      if (it == tracked.end()) return;
      // A report read late, of an exec by an earlier holder of the pid, or by the process before
      // it joined the session (the shell that execs `tarn run`): nothing judged or to be judged.
      if (it->second.before(at)) return;
      token = it->second.token;
      ppid = it->second.ppid;
      session = it->second.session;
      files = it->second.files;
      if (files) noticed = files->execNoticed();
    }
    auto exe = files ? exeIdentity(*files) : exeIdentity(pid);
    if (!exe) return;  // already gone
    const std::string arguments = commandLineOf(pid, files ? files->directory() : -1);
    auto approved = approvals.verify(pid, exe->first, exe->second, arguments);
    if (!approved) {
      // The kernel ran something other than what was judged: a path or an argument changed
      // after the judgement.
      logger().error("exec of pid " + std::to_string(pid) +
                     " does not match the approved file and arguments - killing it");
      killTracked(pid);
      return;
    }
    {
      std::lock_guard lock(trackMutex);
      auto it = tracked.find(pid);
      if (it != tracked.end()) it->second.exe = exe;
    }
    if (files) files->execVerified(*approved, noticed);
    ProcessNotice n;
    n.kind = ProcessNotice::Kind::Exec;
    n.token = token;
    n.pid = pid;
    n.ppid = ppid;
    n.path = *approved;
    n.listener = session;
    notice(n);
  }

  void onExit(pid_t pid) {
    Tracked t;
    {
      std::lock_guard lock(trackMutex);
      auto it = tracked.find(pid);
      if (it == tracked.end()) return;
      t = std::move(it->second);
      tracked.erase(it);
      for (pid_t tid : t.threads) threads.erase(tid);
      // Its children have another parent now.
      for (const auto& [other, o] : tracked) {
        if (o.files) o.files->parentGone(pid);
      }
      for (const auto& [tid, thread] : threads) {
        if (thread.files) thread.files->parentGone(pid);
      }
    }
    if (t.watched() >= 0) epoll_ctl(epoll.get(), EPOLL_CTL_DEL, t.watched(), nullptr);
    approvals.forget(pid);
    listings.forget(pid);
    umasks.processGone(pid);
    workingDirectories.processGone(pid);
    ProcessNotice n;
    n.kind = ProcessNotice::Kind::Exit;
    n.token = t.token;
    n.pid = pid;
    n.ppid = t.ppid;
    n.listener = t.session;
    notice(n);
  }

  // After lost connector events: pick up unseen children and check every exe again.
  void rescan() {
    std::vector<pid_t> queue;
    {
      std::lock_guard lock(trackMutex);
      for (auto& [pid, t] : tracked) queue.push_back(pid);
    }
    for (std::size_t i = 0; i < queue.size(); ++i) {
      pid_t pid = queue[i];
      std::string task = "/proc/" + std::to_string(pid) + "/task/";
      std::vector<pid_t> children;
      if (auto list = readSmallFile(task + std::to_string(pid) + "/children")) {
        std::size_t at = 0;
        while (at < list->size()) {
          children.push_back(static_cast<pid_t>(std::strtol(list->c_str() + at, nullptr, 10)));
          at = list->find(' ', at);
          if (at == std::string::npos) break;
          ++at;
        }
      }
      for (pid_t child : children) {
        if (child <= 0 || sessionOf(child)) continue;
        onFork(pid, child);
        queue.push_back(child);
      }
      std::optional<std::pair<dev_t, ino_t>> known;
      {
        std::lock_guard lock(trackMutex);
        auto it = tracked.find(pid);
        if (it == tracked.end()) continue;
        known = it->second.exe;
      }
      auto now = exeIdentity(pid);
      if (now && known && *now != *known) onExec(pid);
    }
  }

  void reapSessions() {
    std::deque<std::uint64_t> ids;
    {
      std::lock_guard lock(sessionMutex);
      ids.swap(emptied);
    }
    for (auto id : ids) {
      removeSession(id);
      if (callbacks.treeEmpty) callbacks.treeEmpty(id);
    }
  }

  void removeSession(std::uint64_t id) {
    std::unique_ptr<SessionWorkers> workers;
    {
      std::lock_guard lock(sessionMutex);
      auto it = sessions.find(id);
      if (it == sessions.end()) return;
      workers = std::move(it->second.workers);
      sessions.erase(it);
    }
    if (workers) workers->stop();
  }

  void loop() {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kStopKey;
    epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev);
    epoll_event events[64];
    while (!stopping) {
      int n = epoll_wait(epoll.get(), events, 64, following() ? kReportsWaitMs : -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        logger().error("event source loop failed: " + std::string(std::strerror(errno)));
        return;
      }
      // The reports made before an exit come before it.
      readConnector();
      for (int i = 0; i < n && !stopping; ++i) {
        std::uint64_t key = events[i].data.u64;
        if (key == kStopKey) {
          std::uint64_t value;
          if (read(wake.get(), &value, sizeof value) < 0) {
          }
          reapSessions();
          reapDead();
        } else {
          onExit(static_cast<pid_t>(key));
        }
      }
      deliverNotices();
      listings.sweep();
      releaseWorkingDirectories();
      forgetGoneProcesses();
    }
  }

  // The connector's filter follows each child of a followed process from its fork; those that
  // are gone are let go, at most once per `kForgetGoneEvery`. A pid the set keeps past its
  // process costs only the reports of its next holder.
  void forgetGoneProcesses() {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextForgetGone) return;
    nextForgetGone = now + kForgetGoneEvery;
    std::unordered_set<pid_t> followed;
    {
      std::lock_guard lock(trackMutex);
      for (const auto& [pid, t] : tracked) followed.insert(pid);
    }
    connector.forgetGone([&](pid_t pid) { return followed.count(pid) != 0; });
  }

  // Working directories kept under a stamp that no longer holds are let go, looked at most once
  // a second, and only after a change: a directory a process left is not held open for it.
  void releaseWorkingDirectories() {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextCwdRelease) return;
    nextCwdRelease = now + std::chrono::seconds(1);
    const std::uint64_t stamp = workingDirectories.stamp();
    if (stamp == cwdReleasedAt && stamp != SharedFsChanges::kUnsettled) return;
    cwdReleasedAt = stamp;
    std::lock_guard lock(trackMutex);
    for (const auto& [pid, t] : tracked) {
      if (t.files) t.files->releaseWorkingDirectory(stamp);
    }
    for (const auto& [tid, thread] : threads) {
      if (thread.files) thread.files->releaseWorkingDirectory(stamp);
    }
  }

  // Processes that were gone before a pidfd could be opened.
  void reapDead() {
    // The wake is mostly for something else (notices after an exec check): no scan then.
    if (!deadToReap.exchange(false)) return;
    std::vector<pid_t> dead;
    {
      std::lock_guard lock(trackMutex);
      for (auto& [pid, t] : tracked) {
        if (t.watched() < 0) dead.push_back(pid);
      }
    }
    for (pid_t pid : dead) onExit(pid);
  }

  // A change whose thread then went quiet (a shell that ran `cd` and waits, unheard, for its
  // command) would leave every call reading the umask and the working directory afresh until
  // that thread calls again: it is settled once the thread is found asleep in another call, or
  // gone. Looked at most once per `kQuietLookEvery`, by the call that finds the time come.
  void settleQuietChanges() {
    if (umasks.stamp() != SharedFsChanges::kUnsettled &&
        workingDirectories.stamp() != SharedFsChanges::kUnsettled) {
      return;
    }
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::int64_t due = nextQuietLook.load(std::memory_order_relaxed);
    if (now < due || !nextQuietLook.compare_exchange_strong(
                         due, now + std::chrono::nanoseconds(kQuietLookEvery).count())) {
      return;
    }
    umasks.settleReturned(hasLeftCall, kQuietLookAtMost);
    workingDirectories.settleReturned(hasLeftCall, kQuietLookAtMost);
  }
  static constexpr std::chrono::milliseconds kQuietLookEvery{5};
  // Threads looked at by one look, of each value: a process that leaves thousands of changes
  // pending does not hold up the one call that looks (of any session) for long.
  static constexpr std::size_t kQuietLookAtMost = 8;

  static ProcessFiles::Read readFor(calls::Credentials how) noexcept {
    if (how == calls::Credentials::Kept) return ProcessFiles::Read::Call;
    if (how == calls::Credentials::KeptWithUmask) return ProcessFiles::Read::CallCreating;
    return ProcessFiles::Read::CallAfresh;
  }

  // `lifeMayWait`: an identity served from what is kept may leave its proof of life to a handler
  // that reads the caller's memory first, where, made after the read, it also proves the read
  // came from the caller, and spares the check that the notification still waits.
  Answer decide(std::uint64_t session, uid_t owner, const ReadFloor* floor,
                LinkedDirectories* hints, const NotifyListener& l, const seccomp_notif& n,
                bool mayWait, bool lifeMayWait = true) {
    // A process that cannot be read is denied; the answer is lost if it is gone.
    const auto pid = static_cast<pid_t>(n.pid);
    umasks.callOf(pid);
    workingDirectories.callOf(pid);
    settleQuietChanges();
    // Before any read: what a read keeps is kept with them.
    const std::uint64_t umaskStamp = umasks.stamp();
    const std::uint64_t cwdStamp = workingDirectories.stamp();
    // The open files of a followed process belong to that very process, so a snapshot read
    // through them needs no check that the pid still names the caller. Only a main thread's id
    // is a key; a new process's files are opened here and kept.
    bool isThread = false;
    auto files = filesOf(pid, &isThread);
    if (!files && !isThread && !sessionOf(pid)) {
      // Most often a new process's first call (an exec right after a fork): its fork report is
      // on the connector already, sent before it ran. Taken here, it has the process followed
      // as every other is. While the loop holds the connector, the call does not wait for it
      // and follows the process itself: on an 8-processor guest, waiting for the loop to open
      // the same files and wake the call made each program start about 0.1 ms slower than
      // opening them a second time here.
      if (tryReadConnector()) {
        files = filesOf(pid, &isThread);
      }
    }
    std::optional<ProcessSnapshot> snap;
    const auto how = readFor(calls::credentialsOf(n.data));
    const auto handler = calls::rowOf(n.data.nr).handler;
    // Opens, changes of names and changes of attributes read their paths (or arguments) before
    // anything else, or take the descriptor they act on through the kept pidfd; a listing too,
    // or goes on with what it read before, which the identity does not touch.
    const bool readsFirst = handler == calls::Handler::Open || handler == calls::Handler::Names ||
                            handler == calls::Handler::Listing ||
                            handler == calls::Handler::Attributes;
    std::optional<ProcessFiles::LifeOwed> lifeOwed;
    if (files) snap = files->read(how, umaskStamp, lifeMayWait && readsFirst ? &lifeOwed : nullptr);
    const bool identified = snap.has_value();
    if (!snap && files && isThread) {
      // Its thread is gone: the id is another's now, learnt afresh below.
      forgetThread(pid);
      files.reset();
      isThread = false;
    }
    if (!snap && !files) {
      // An id seen first: a process's main thread, else another thread of it.
      if (!isThread) files = ProcessFiles::open(pid);
      if (!files) files = ProcessFiles::openThread(pid);
      if (files) snap = files->read(how, umaskStamp);
      if (snap && files->isThread()) rememberThread(pid, snap->pid, files);
    }
    if (!snap) {
      files.reset();
      snap = readProcess(pid);
      if (snap && snap->pid != pid && !isThread) rememberThread(pid, snap->pid, nullptr);
    }
    if (!snap) return Answer::deny();
    if (!identified && !l.stillValid(n.id)) return Answer::drop();
    // Whatever the daemon knows of the process, a call on this listener is the session's.
    snap->listener = session;
    if (n.data.arch != AUDIT_ARCH_X86_64) return Answer::deny();
    if (owner != 0 && snap->ruid != owner) {
      logger().error("pid " + std::to_string(snap->pid) +
                     " in a session listener runs as another user - denying");
      return Answer::deny();
    }
    // A child whose fork the connector has not reported yet (one read through kept files is
    // followed already).
    if (!identified && !sessionOf(snap->pid)) {
      track(session, snap->pid, snap->ppid, snap->token,
            files && !files->isThread() ? files : nullptr);
    }
    // A process whose exec left another image than the one approved is being killed: nothing
    // it asks for is carried out.
    if (checkedExec(snap->pid, pid) == ExecApprovals::State::Refused) return Answer::deny();
    if (handler == calls::Handler::ExecutableChange) {
      // PR_SET_MM, the one prctl notified: it can make /proc/<pid>/exe name another file.
      if (auto own = filesOf(snap->pid)) own->executableMayChange();
      return Answer::proceed();
    }
    if (handler == calls::Handler::SharedFsChange) {
      if (n.data.nr == SYS_umask) {
        umasks.changing(pid, snap->pid, n.data.nr);
      } else {
        workingDirectories.changing(pid, snap->pid, n.data.nr);
        // Not held open once the caller leaves it (other threads' are let go by the loop).
        if (files) files->releaseWorkingDirectory(SharedFsChanges::kUnsettled);
      }
      return Answer::proceed();
    }
    if (handler == calls::Handler::Identity) {
      // unshare and setns move the working directory to another namespace's mount.
      workingDirectories.changing(pid, snap->pid, n.data.nr);
      // Dropped before the change; the next call reads the identity afresh.
      if (files) files->identityChanging();
      return Answer::proceed();
    }
    Call call{n,
              l,
              callbacks.judge,
              deadlines,
              approvals,
              services,
              nameServerPorts,
              listings,
              *snap,
              ProcessMemory(static_cast<pid_t>(n.pid)),
              ProcessView(snap->pid, static_cast<pid_t>(n.pid)),
              floor,
              mayWait};
    if (files && files->root() >= 0) {
      call.view.useRoot(files->root());
    } else {
      call.view.openRoot();
    }
    // Kept files are the calling thread's own (its process's for a main thread).
    if (files) {
      call.view.useThreadDirectory(files->directory());
      call.view.useThreadPidfd(files->pidfd());
      call.view.useKeptWorkingDirectory(files.get(), cwdStamp);
      call.keptPidfd = files->pidfd();
      if (lifeOwed) {
        call.lifeOf = files.get();
        call.lifeOwed = *lifeOwed;
      }
    }
    call.view.setProcessGate([&call](pid_t owner) { return call.mayReachProcess(owner); });
    call.view.useLinkHints(hints);
    Answer a = calls::answerCall(call);
    // The kept identity was a process's that is gone, whose pid the caller has now: answered
    // anew, the caller learnt afresh. The handler did nothing before it found out.
    if (call.identityStale) return decide(session, owner, floor, hints, l, n, mayWait, false);
    // Before the answer lets the exec happen: the kept executable is read afresh until its
    // notice.
    if (isExecCall(n.data.nr) && a.type == Answer::Type::Continue) {
      if (auto own = filesOf(snap->pid)) own->execAllowed();
    }
    return a;
  }

  void handle(std::uint64_t session, uid_t owner, const ReadFloor* floor, LinkedDirectories* hints,
              const NotifyListener& l, const seccomp_notif& n) {
    placement.received();
    // A call that may wait (for the network filter, for the network, for a connection to
    // accept) is answered by the flow workers, so that it never holds back the session's other
    // calls: an accept at once, a network call when its answer turns out to need it.
    const auto work = [this, session, owner](const NotifyListener& own, const seccomp_notif& c) {
      Answer a = answerOf(session, owner, nullptr, nullptr, own, c, true);
      sendAnswer(own, c, a, placement);
    };
    if (isAcceptCall(n.data.nr) && accepts.take(l, n, owner, work)) return;
    Answer a = answerOf(session, owner, floor, hints, l, n, false);
    if (a.type == Answer::Type::HandOff) {
      if (a.rest ? takeRest(std::move(a.rest), l, n, owner) : flows.take(l, n, owner, work)) {
        return;
      }
      a = Answer::deny();  // the daemon is stopping
    }
    sendAnswer(l, n, a, placement);
  }

  // The rest of a call that waits on the process's behalf (a send on a full socket), on the
  // workers kept for such waits.
  bool takeRest(Answer::Rest rest, const NotifyListener& l, const seccomp_notif& n, uid_t owner) {
    auto shared = std::make_shared<Answer::Rest>(std::move(rest));
    return accepts.take(
        l, n, owner, [this, shared](const NotifyListener& own, const seccomp_notif& c) {
          Answer a;
          try {
            a = (*shared)(own, c);
          } catch (const std::exception& e) {
            logger().error(std::string("answering a notification failed: ") + e.what());
            a = Answer::deny();
          }
          sendAnswer(own, c, a, placement);
        });
  }

  Answer answerOf(std::uint64_t session, uid_t owner, const ReadFloor* floor,
                  LinkedDirectories* hints, const NotifyListener& l, const seccomp_notif& n,
                  bool mayWait) {
    try {
      return decide(session, owner, floor, hints, l, n, mayWait);
    } catch (const std::exception& e) {
      logger().error(std::string("answering a notification failed: ") + e.what());
      return Answer::deny();
    }
  }
};

LinuxEventSource::LinuxEventSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

tl::expected<std::unique_ptr<LinuxEventSource>, SourceStartError> LinuxEventSource::create(
    LinuxEventSourceCallbacks callbacks) {
  if (geteuid() != 0) return tl::unexpected(SourceStartError::NotPrivileged);
  std::uint32_t action = SECCOMP_RET_USER_NOTIF;
  if (syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) != 0) {
    return tl::unexpected(SourceStartError::Internal);
  }
  auto connector = ProcConnector::open();
  if (!connector) {
    return tl::unexpected(connector.error() == EPERM || connector.error() == EACCES
                              ? SourceStartError::NotPermitted
                              : SourceStartError::Internal);
  }
  // The machine's other processes are not the source's concern: their reports are dropped
  // before they wake it. Without the filter every report is read, as it was before it.
  if (auto filtered = connector->reportFollowedOnly(); !filtered) {
    logger().notice(std::string("proc connector reports every process of the machine: ") +
                    std::strerror(filtered.error()));
  }
  // Each followed process pins a few descriptors (its pidfd and proc files): the soft limit's
  // usual 1024 would cap the processes of all sessions at a few hundred.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  auto impl = std::make_unique<Impl>(std::move(callbacks), std::move(*connector));
  if (!impl->epoll || !impl->wake) return tl::unexpected(SourceStartError::Internal);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->loop(); });
  return std::unique_ptr<LinuxEventSource>(new LinuxEventSource(std::move(impl)));
}

LinuxEventSource::~LinuxEventSource() {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(impl_->sessionMutex);
    for (auto& [id, s] : impl_->sessions) ids.push_back(id);
  }
  for (auto id : ids) impl_->removeSession(id);
  impl_->stopping = true;
  std::uint64_t one = 1;
  if (write(impl_->wake.get(), &one, sizeof one) < 0) {
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

tl::expected<std::uint64_t, std::string> LinuxEventSource::addSessionListener(
    UniqueFd listener, uid_t owner, pid_t root, pid_t launcher,
    std::shared_ptr<const ReadFloor> readFloor) {
  if (!listener || !isSeccompListener(listener.get())) {
    return tl::unexpected(std::string("not a seccomp listener"));
  }
  // What the launcher and the root did before now was never the session's to judge.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t joined = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000 +
                               static_cast<std::uint64_t>(now.tv_nsec);
  std::optional<ProcessSnapshot> first;
  if (root > 0) first = readProcess(root);
  std::optional<ProcessSnapshot> starter;
  if (launcher > 0) {
    starter = readProcess(launcher);
    if (!starter || !first || first->ppid != launcher) {
      return tl::unexpected(std::string("the session's first process is not the launcher's child"));
    }
    if (owner != 0 && first->ruid != owner) {
      return tl::unexpected(std::string("the session's first process runs as another user"));
    }
  }
  std::uint64_t id;
  {
    std::lock_guard lock(impl_->sessionMutex);
    id = impl_->nextSession++;
  }
  if (starter) impl_->track(id, launcher, starter->ppid, starter->token, nullptr, joined);
  if (first) impl_->track(id, root, first->ppid, first->token, nullptr, joined);
  // The launcher forked the root before the session had a listener: report it now, while the
  // root still waits to exec, so the fork comes before anything the root does.
  // Handed on at once, not queued: nothing of the new session can be queued before it.
  if (starter && impl_->callbacks.notice) {
    impl_->callbacks.notice(
        Impl::forkNotice(id, starter->token, launcher, first->pid, first->ppid, first->token));
  }
  Impl* impl = impl_.get();
  // The session's own: another session's lookups cannot crowd them out.
  auto hints = std::make_shared<LinkedDirectories>();
  auto workers = std::make_unique<SessionWorkers>(
      std::move(listener),
      [impl, id, owner, readFloor, hints](const NotifyListener& l, const seccomp_notif& n) {
        impl->handle(id, owner, readFloor.get(), hints.get(), l, n);
      },
      [impl, id] {
        {
          std::lock_guard lock(impl->sessionMutex);
          impl->emptied.push_back(id);
        }
        std::uint64_t one = 1;
        if (write(impl->wake.get(), &one, sizeof one) < 0) {
        }
      });
  SessionWorkers* raw = workers.get();
  {
    std::lock_guard lock(impl_->sessionMutex);
    impl_->sessions[id] = Impl::Session{owner, std::move(workers)};
  }
  if (!raw->start()) {
    impl_->removeSession(id);
    return tl::unexpected(std::string("the daemon cannot start the session's workers now"));
  }
  return id;
}

void LinuxEventSource::removeSessionListener(std::uint64_t session) {
  impl_->removeSession(session);
}

std::vector<pid_t> LinuxEventSource::sessionProcesses(std::uint64_t session) const {
  std::vector<pid_t> out;
  std::lock_guard lock(impl_->trackMutex);
  for (auto& [pid, t] : impl_->tracked) {
    if (t.session == session) out.push_back(pid);
  }
  return out;
}

std::optional<ConnectOrigin> LinuxEventSource::takeConnectOrigin(ino_t socket) {
  return impl_->services.take(socket);
}

}  // namespace tarn::platform
