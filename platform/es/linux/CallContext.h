#pragma once

// Internal to the Linux event source: what a handler of one notification works with.

#include <linux/seccomp.h>
#include <sys/syscall.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "es/linux/CredentialScope.h"
#include "es/linux/DecisionDeadlines.h"
#include "es/linux/ListingMarks.h"
#include "es/linux/NameServerPorts.h"
#include "es/linux/NotifyListener.h"
#include "es/linux/ProcessInfo.h"
#include "es/linux/ProcessMemory.h"
#include "es/linux/ProcessView.h"
#include "es/linux/ReadFloor.h"
#include "es/linux/ServiceConnects.h"
#include "es/linux/SyscallEvent.h"
#include "es/linux/UniqueFd.h"

namespace tarn::platform {

// The answer to one notification. Made only by the factories below, so that a failure always
// carries an error (an error of 0 would tell the process its call succeeded).
class Answer {
 public:
  enum class Type : std::uint8_t { Errno, Value, Continue, InstallFd, Drop, HandOff };
  Type type = Type::Errno;
  int error = EPERM;
  std::int64_t value = 0;
  UniqueFd fd;
  bool closeOnExec = false;

  // A refusal until something else is assigned.
  Answer() = default;

  // A failure with `error`; one without an error (0 or negative) is an internal fault, answered
  // as EIO rather than as success.
  static Answer fail(int error) { return Answer(Type::Errno, error > 0 ? error : EIO, 0, {}); }
  static Answer deny() { return fail(EPERM); }
  static Answer result(std::int64_t v) { return Answer(Type::Value, 0, v, {}); }
  // The outcome of a call just made, given its return value (negative: failed, with errno).
  // errno is read here, after the call's value exists: the call must be the argument itself or
  // the statement just before, with nothing between that may touch errno.
  static Answer fromCall(long rc) {
    const int error = errno;
    return rc < 0 ? fail(error) : result(rc);
  }
  static Answer proceed() { return Answer(Type::Continue, 0, 0, {}); }
  static Answer install(UniqueFd fd, bool cloexec) {
    Answer a(Type::InstallFd, 0, 0, std::move(fd));
    a.closeOnExec = cloexec;
    return a;
  }
  static Answer drop() { return Answer(Type::Drop, 0, 0, {}); }
  // Not answered here: the call is to be answered anew where it may wait (for the network
  // filter, or for the network itself). Made only before the call has done anything.
  static Answer handOff() { return Answer(Type::HandOff, 0, 0, {}); }
  // What is left of a call begun here that must now wait (a send that filled the socket): run
  // where it may wait, with that worker's listener, and answered with what it returns.
  using Rest = std::function<Answer(const NotifyListener&, const seccomp_notif&)>;
  static Answer handOff(Rest rest) {
    Answer a(Type::HandOff, 0, 0, {});
    a.rest = std::move(rest);
    return a;
  }
  Rest rest;  // of a hand-off: absent when the call is answered anew

  bool failedWith(int e) const { return type == Type::Errno && error == e; }

 private:
  Answer(Type t, int e, std::int64_t v, UniqueFd f)
      : type(t), error(e), value(v), fd(std::move(f)) {}
};

// What each approved exec of a process is to leave running, checked once the exec has happened:
// before any call of the new program is answered, and at the exec's notice.
class ExecApprovals {
 public:
  struct FileId {
    dev_t dev;
    ino_t ino;
    std::string path;
  };
  // The image one exec leaves: the file the kernel runs (the program, or a script's last
  // interpreter) and the arguments it starts with, each followed by a NUL (as
  // /proc/<pid>/cmdline shows them before the program has run).
  struct Image {
    FileId program;
    std::string commandLine;
  };
  // The exec of thread `thread` of process `pid` was let go on.
  void approve(pid_t pid, pid_t thread, Image image);
  // The approved path when the image now running (`dev`, `ino`, `commandLine`) is that of an
  // exec approved for pid, taking that approval and the older ones (execs the kernel failed
  // after the approval); absent otherwise, and the process is then refused from now on.
  //
  // A process may exec again before the notice of its first exec is read: that notice then
  // finds the later exec's image and takes both approvals, and the later exec's own notice,
  // owed, finds the image verified already. So does a notice read after the exec it reports was
  // checked by looking at the process (when reports were lost), while no other exec awaits.
  std::optional<std::string> verify(pid_t pid, dev_t dev, ino_t ino,
                                    const std::string& commandLine);
  enum class State : std::uint8_t {
    Settled,   // no exec awaits its check
    Awaiting,  // an exec was let go on and its image is not checked yet
    Refused,   // an exec left another image than the approved one: the process is being killed
  };
  State state(pid_t pid) const;
  // Whether an exec of thread `thread` awaits its check.
  bool hasThread(pid_t pid, pid_t thread) const;
  // Thread `thread` calls again and no exec of its process was reported meanwhile: its own
  // execs failed, and their approvals go.
  void settle(pid_t pid, pid_t thread);
  void forget(pid_t pid);

 private:
  struct Approval {
    pid_t thread = 0;
    Image image;
  };
  struct Process {
    std::vector<Approval> approved;  // oldest first
    std::optional<Image> verified;   // the image of the last exec verified
    unsigned owed = 0;  // notices still to come for approvals taken with an earlier one
    bool refused = false;
  };
  mutable std::mutex mutex_;
  std::unordered_map<pid_t, Process> processes_;
};

// One notification being answered.
struct Call {
  const seccomp_notif& notif;
  const NotifyListener& listener;
  const EventJudge& judge;
  DecisionDeadlines& deadlines;
  ExecApprovals& approvals;
  ServiceConnects& services;
  NameServerPorts& nameServerPorts;
  ListingMarks& listings;
  ProcessSnapshot process;  // of the calling thread (its own credentials)
  ProcessMemory memory;
  ProcessView view;
  const ReadFloor* readFloor = nullptr;  // the session's, when it has one
  // False on a session's own workers: a network call whose answer would wait for the network
  // filter or the network is handed off instead (Answer::handOff).
  bool mayWait = true;
  int keptPidfd = -1;  // of the calling thread, when the source keeps one
  // Of an identity served from what is kept, when the source left its proof to the handler
  // (ProcessFiles::LifeOwed): made by the first read of the caller's memory (see stringAt), or
  // through `proveIdentity`, before anything uses the identity. Only the handlers that do so
  // get one to make (LinuxEventSource).
  const ProcessFiles* lifeOf = nullptr;
  ProcessFiles::LifeOwed lifeOwed{};
  bool identityStale = false;  // the proof failed: the identity was a process's that is gone
  bool provenAfterReads = false;  // the proof was made after the last read of the caller

  std::uint64_t arg(int i) const { return notif.data.args[i]; }
  int intArg(int i) const { return static_cast<int>(notif.data.args[i]); }

  // Reads of the process's memory, each followed by the check that the notification still
  // stands (the pid might otherwise belong to another process by now); or by the owed proof that
  // the kept identity is the caller's, which, made after the read, shows the same. ESRCH when
  // that proof fails (`identityStale`): the call is then answered anew, the caller learnt afresh.
  tl::expected<std::string, int> string(int i, std::size_t max = 4096);
  tl::expected<std::string, int> stringAt(std::uint64_t address, std::size_t max = 4096);
  tl::expected<void, int> bytes(std::uint64_t address, void* out, std::size_t size);
  // A string read without that check, for a caller that acts on it only after checking itself,
  // and until then at most answers from it (a failed lookup): an answer to a call that no
  // longer waits fails, and one that is taken proves the caller was there to be read. The owed
  // proof is made all the same, since the answer may come from the identity.
  tl::expected<std::string, int> stringAtBeforeCheck(std::uint64_t address,
                                                     std::size_t max = 4096);
  bool valid() const { return listener.stillValid(notif.id); }
  // Makes the owed proof, if it is owed (`shownAlive`: a copy of one of its descriptors was just
  // taken through `keptPidfd`, which shows it); false when it failed (`identityStale`).
  bool proveIdentity(bool shownAlive = false);
  // The same after a read of the caller's memory.
  bool proveAfterRead();
  // Whether everything read of the caller so far came from it: shown by the owed proof when it
  // was made after the last read, else by the check that the notification still waits.
  bool readFromCaller() const { return provenAfterReads || valid(); }
  // A copy of the calling thread's descriptor `fd`, from its own descriptor table (a thread may
  // have one apart from its process's); empty with errno set when it has none. It makes the owed
  // proof of life too: a copy taken through the kept pidfd shows the process alive; a failed one
  // may come from a process that is gone (ESRCH, `identityStale`).
  UniqueFd descriptor(int fd);

  // The judge's answer within the decision budget; no when time ran out, or when the call no
  // longer waits (its process was killed while a judge took its time, a prompt above all: what
  // it asked for is not carried out). The judge runs with the daemon's own identity; after a
  // yes the thread acts for the process again as before, after a no it stays the daemon's (the
  // call is refused). A caller that only answers after the decision may skip the check that
  // the call still waits (`actsAfter` false): the answer itself fails for a call that no longer
  // does.
  bool decide(const SyscallEvent& event, bool actsAfter = true) const {
    DaemonIdentity daemon;
    const auto start = std::chrono::steady_clock::now();
    if (!deadlines.decide(listener, notif.id, [&] { return judge(event); })) return false;
    // A judge that answered at once left no wider window for the process to be killed than
    // the action itself does, which no check can close: only a longer judgement is checked.
    const bool tookItsTime = std::chrono::steady_clock::now() - start >= kQuickJudgement;
    return (!actsAfter || !tookItsTime || valid()) && daemon.resume();
  }
  // How long a judge answering from the policy alone takes at most, on a loaded machine.
  static constexpr std::chrono::microseconds kQuickJudgement{500};
  SyscallEvent event(SyscallEventKind kind) const;
  // Whether the process may reach another process `target` (a thread-group id), judged as
  // access to its task; false too when the target is gone.
  bool mayReachProcess(pid_t target) const;
};

// Status of an fd, or errno.
tl::expected<struct stat, int> statFd(int fd);

}  // namespace tarn::platform
