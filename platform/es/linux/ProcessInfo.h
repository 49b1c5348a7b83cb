#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "es/linux/UniqueFd.h"

namespace tarn::platform {

// The identity of one process instance: login uid, euid, egid, ruid, rgid, pid (index 5) and the
// process start time (clock ticks since boot) split over words 6 (low) and 7 (high), so that a
// reused pid gives a new token.
using ProcessToken = std::array<std::uint32_t, 8>;

inline constexpr std::size_t kTokenPidWord = 5;
inline pid_t tokenPid(const ProcessToken& token) noexcept {
  return static_cast<pid_t>(token[kTokenPidWord]);
}
// The start time (clock ticks since boot).
inline std::uint64_t tokenStart(const ProcessToken& token) noexcept {
  return token[6] | (static_cast<std::uint64_t>(token[7]) << 32);
}

// What the event source knows of a process, read from /proc at the time of the event.
struct ProcessSnapshot {
  pid_t pid = 0;   // thread group id
  pid_t ppid = 0;  // parent's thread group id
  ProcessToken token{};
  std::string executable;  // /proc/<pid>/exe, empty when unreadable
  std::uint32_t ruid = 0, euid = 0, suid = 0, fsuid = 0;
  std::uint32_t rgid = 0, egid = 0, sgid = 0, fsgid = 0;
  std::vector<std::uint32_t> groups;
  std::uint32_t umask = 022;
  std::uint64_t effectiveCapabilities = 0;
  std::uint64_t permittedCapabilities = 0;  // all, when the kernel does not say
  // The daemon's own: capabilities count only there (not looked at for a process without any).
  bool initialUserNamespace = true;
  // The session listener the process's call arrived on; 0 for a snapshot read for anything
  // else (a target, a notice).
  std::uint64_t listener = 0;
};

// Reads the snapshot of a process or of one of its threads (tid). Absent when it is gone.
std::optional<ProcessSnapshot> readProcess(pid_t pidOrTid);

// Where thread `tid` of process `pid` stands, from its /proc syscall file.
struct ThreadCall {
  enum class State {
    Gone,     // the thread (or its process) has ended
    Blocked,  // asleep in system call `call`
    Unknown,  // running, asleep outside a call, or not readable
  };
  State state = State::Unknown;
  long call = -1;
};
ThreadCall threadCall(pid_t pid, pid_t tid);
// Whether that thread has certainly left system call `call` it was in: it has ended, or sleeps in
// another call. One that runs, or sleeps in a call of the same number, may still be in it.
bool hasLeftCall(pid_t pid, pid_t tid, long call);

// The proc files of one process, kept open so that each of its calls reads one file again
// instead of opening four; the start time, fixed for the process's life, is read once.
//
// The process's identity (its ids, groups, capabilities and parent, from the status) is kept
// between its own calls: it changes only by the process's own calls that change it, which the
// filter notifies (the source then drops it before the change, `identityChanging`), by an exec
// (nothing is kept from its approval to its notice), and, for the parent, when the parent
// exits (`parentGone`). It is kept only from a read made
// for the process's own call, while the process waits in it, so that no change can be under
// way, or from the read that opens a new process's files, which comes before any call of its
// own is answered. The umask is shared (threads, processes cloned with CLONE_FS) and changes
// without a call of this process: a call that creates a file takes the kept one only while the
// stamp it was kept with still holds (SharedFsChanges), and reads afresh otherwise.
//
// The executable and the login uid are kept once read. The executable changes only by an exec
// or by prctl(PR_SET_MM), which the filter notifies (the source then stops keeping it for good,
// `executableMayChange`). A process without capabilities (effective or permitted) changes its
// login uid only while it is unset, which is never kept; one with capabilities has it read
// afresh for every call. An exec goes through the source's
// answer: from its approval (`execAllowed`) until its notice has been read (`execNoticed`) the
// executable is read afresh for every call, and a value read across either point is not kept;
// the notice's check of the image (`execVerified`) gives it.
// Approvals are counted: an exec approved while the notice of an earlier one is unread, or one
// that the kernel then failed, leaves the executable read afresh for good.
//
// What all kept files may pin is bounded (`KeptFilesBudget`): past a user's share, or the share
// of all users, no files are kept for a new process and its calls read /proc afresh, so that
// the descriptors left serve other users' connections and calls.
class ProcessFiles {
 public:
  ~ProcessFiles();
  ProcessFiles(const ProcessFiles&) = delete;
  ProcessFiles& operator=(const ProcessFiles&) = delete;
  // Absent when the process is gone, or when pid is the id of a thread other than the main one.
  // With `notice`, also what a notice of the process needs (its ids, parent and token, not its
  // executable), from the same reading of its status that opening it takes.
  // `umaskStamp` is SharedFsChanges' stamp, taken before the call.
  static std::shared_ptr<const ProcessFiles> open(pid_t pid,
                                                  std::optional<ProcessSnapshot>* notice = nullptr,
                                                  std::uint64_t umaskStamp = 0);
  // The same for a thread other than the main one (its own identity, its process's login uid
  // and start time); absent when it is gone or is a main thread. Its executable is never kept:
  // what changes it is told for the process as a whole.
  static std::shared_ptr<const ProcessFiles> openThread(pid_t tid);
  bool isThread() const noexcept { return thread_; }
  enum class Read {
    Notice,        // not for a call of the process: read afresh, keep nothing
    Call,          // for a call of the process's main thread: may use what is kept
    CallCreating,  // for such a call that makes a file: what is kept, while its umask holds
    CallAfresh,    // for such a call that needs its current parent
  };
  // The snapshot of the process's main thread now; absent once the process is gone. For a call,
  // `umaskStamp` is SharedFsChanges' stamp, taken before the call: what is kept from this read is
  // kept with it, and a create takes what is kept only while it is the current one.
  std::optional<ProcessSnapshot> read(Read how = Read::Notice, std::uint64_t umaskStamp = 0) const;
  // What a read served from what is kept has yet to show: that the process (a thread's files:
  // the thread) still lives, since its pid may name another process once it is gone; and where
  // its login uid is read on every call (a privileged process may change it at will; one not set
  // yet is not kept), that uid read anew.
  struct LifeOwed {
    bool loginUid = false;
  };
  // A read for a call that leaves that showing to the caller (`*owed` set when something is
  // owed), to be made with `proveLife` after the caller has read what it needs of the process:
  // made then, it also shows that what was read came from this process.
  std::optional<ProcessSnapshot> read(Read how, std::uint64_t umaskStamp,
                                      std::optional<LifeOwed>* owed) const;
  // Makes what `read` left owed of snapshot `s` (its login uid filled in); false once the
  // process is gone. `shownAlive`: something done through the process's own pidfd since the
  // read showed it alive already.
  bool proveLife(ProcessSnapshot& s, LifeOwed owed, bool shownAlive = false) const;
  // The process's root directory (O_PATH), opened with the daemon's rights; -1 when it could
  // not be. A session process cannot change its root: chroot and pivot_root are refused.
  int root() const noexcept { return root_.get(); }
  // Its /proc directory, which names no other process even once the pid is reused.
  int directory() const noexcept { return directory_.get(); }
  // Its pidfd (a thread's: of that thread alone); -1 when it could not be opened.
  int pidfd() const noexcept { return pidfd_.get(); }
  // Its working directory (O_PATH; a thread's, of that thread), for a call of its own: the one
  // kept while `stamp` holds (SharedFsChanges' for working directories, taken before the call),
  // shared with the call for as long as it uses it, else opened through its /proc link and kept
  // with that stamp. The kernel's errno when it cannot be opened.
  tl::expected<std::shared_ptr<const UniqueFd>, int> workingDirectory(std::uint64_t stamp) const;
  // Lets the kept working directory go unless it was kept under `stamp`, so that a directory the
  // process left is not held open for it.
  void releaseWorkingDirectory(std::uint64_t stamp) const;

  // A child's executable is its parent's until it execs: kept from the parent's, when that is
  // kept, instead of being read.
  void inheritExecutable(const ProcessFiles& parent) const;
  // A thread's files: those of its process, whose executable (every thread runs the same one,
  // and what changes it is told for the process) stands for the thread's while it is settled.
  void useProcess(std::shared_ptr<const ProcessFiles> process) const;
  void execAllowed() const;
  // Returns what `execVerified` is to be given for the same notice.
  std::uint64_t execNoticed() const;
  // The notice's exec left the image approved at `path` running: kept as the executable (the
  // path its exe link shows), unless another exec or a change of it came after the notice.
  void execVerified(std::string path, std::uint64_t noticed) const;
  void identityChanging() const;
  // It may name another executable without an exec from now on (prctl(PR_SET_MM)).
  void executableMayChange() const;
  // The process `parent` exited: a kept parent of that pid is dropped.
  void parentGone(pid_t parent) const;

 private:
  ProcessFiles() = default;
  std::optional<uid_t> budgetHolder_;  // whose share of the budget these files take
  static std::shared_ptr<const ProcessFiles> openFor(pid_t id, bool thread,
                                                     std::optional<ProcessSnapshot>* notice,
                                                     std::uint64_t umaskStamp);
  pid_t pid_ = 0;  // the thread group
  bool thread_ = false;
  std::uint64_t startTime_ = 0;
  UniqueFd directory_;  // /proc/<pid>, or /proc/<tid> of a thread
  UniqueFd status_;
  UniqueFd loginUid_;  // the process's (its main thread's)
  UniqueFd root_;
  UniqueFd pidfd_;  // whether it (the thread) still lives, when its identity is served from what
                    // is kept

  mutable std::mutex keptMutex_;     // guards what follows
  mutable std::uint64_t epoch_ = 0;  // moves at each exec approval and notice, and
                                     // whenever the kept identity is dropped
  mutable unsigned execsPending_ = 0;
  mutable bool executableUnsettled_ = false;
  mutable std::optional<std::string> executable_;
  mutable std::weak_ptr<const ProcessFiles> process_;  // a thread's
  mutable std::optional<std::uint32_t> loginUidKept_;
  mutable std::shared_ptr<const UniqueFd> workingDirectory_;
  mutable std::uint64_t workingDirectoryStamp_ = 0;
  mutable std::optional<ProcessSnapshot> identity_;  // no token or executable
  mutable std::uint64_t identityUmask_ = 0;          // the stamp its umask was read under
  // Whether it lives in the initial user namespace: changed only by unshare and setns, which
  // the filter notifies as identity changes (a process that starts in another is a new one).
  mutable std::optional<bool> initialNamespace_;

  // The namespace verdict, kept once looked at (with `keep`) unless the identity changed since
  // `identityEpoch`. Kept only as the identity is: from a read that no change can overlap (one
  // for the process's own call, or the read that opens its files), never from a notice's.
  bool inInitialNamespace(std::uint64_t identityEpoch, bool keep) const;
  // The executable kept, while no exec awaits its notice and nothing else may change it; a
  // thread's read of it afresh is then kept too (`keepRead`), unless something came between.
  struct Settled {
    bool settled = false;
    std::optional<std::string> executable;
    std::uint64_t epoch = 0;
  };
  Settled settledExecutable() const;
  void keepRead(std::string executable, std::uint64_t epoch) const;
};

// How many sets of kept process files may be open at once: a set takes up to six descriptors.
// A quarter of the descriptor limit (at least 256) is left to everything else (connections,
// loads, the processes' pidfds); one user takes at most an eighth of the rest.
class KeptFilesBudget {
 public:
  static constexpr std::size_t kDescriptorsPerSet = 6;
  explicit KeptFilesBudget(std::size_t descriptorLimit);
  // The budget of this process, sized from its descriptor limit when first used.
  static KeptFilesBudget& shared();
  bool take(uid_t uid);
  void giveBack(uid_t uid);
  std::size_t total() const noexcept { return total_; }
  std::size_t perUser() const noexcept { return perUser_; }

 private:
  const std::size_t total_;
  const std::size_t perUser_;
  std::mutex mutex_;  // guards what follows
  std::size_t taken_ = 0;
  std::unordered_map<uid_t, std::size_t> byUser_;
};

// The thread group of a thread id ("Tgid:" of its status), absent when it is gone.
std::optional<pid_t> threadGroupOf(pid_t tid);

// Start time (field 22 of stat), absent when the process is gone.
std::optional<std::uint64_t> processStartTime(pid_t pid);

// Whether something the kernel did at `monotonicNs` (CLOCK_MONOTONIC) came before the process
// `token` names had started: done by an earlier process with the same pid. False where the
// start time's clock ticks cannot tell.
bool happenedBeforeStart(std::uint64_t monotonicNs, const ProcessToken& token);

// Token of a process, absent when it is gone.
std::optional<ProcessToken> tokenOf(pid_t pid);

// Reads a whole small file (proc files report no size). Absent when it cannot be opened.
std::optional<std::string> readSmallFile(const std::string& path);

// Readlink of path; empty when it is not a link or cannot be read.
std::string readLink(const std::string& path);

}  // namespace tarn::platform
