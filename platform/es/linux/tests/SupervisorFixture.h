#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "es/linux/LinuxEventSource.h"

namespace tarn::platform::testing {

// One rule of a scripted policy: events of this kind whose file path (or flow port, or signal
// target pid) matches are denied. An empty path matches every event of the kind.
struct DenyRule {
  SyscallEventKind kind;
  std::string path;  // exact path, or a directory prefix ending in '/'
  int port = 0;
  std::string argument = {};  // when set, only events with this among their arguments
};

struct RunResult {
  int exitCode = -1;   // exit status, or 128 + signal
  std::string output;  // standard output
  std::string launchError;
};

// A real event source answering from a scripted policy; records every event and notice.
class Supervisor {
 public:
  explicit Supervisor(std::chrono::milliseconds decisionBudget = kDecisionBudget,
                      std::string daemonServiceSocket = {},
                      ne::NameServers::Sources nameServers = {});
  ~Supervisor();

  // Why the source could not start (empty when it did): tests skip with it.
  const std::string& unavailable() const { return unavailable_; }

  void deny(DenyRule rule);
  // Holds the decision on events of `path` (as a slow prompt would) until release().
  void hold(const std::string& path);
  void release();
  // Whether a decision is being held, waiting up to `seconds` for one to start.
  bool waitHolding(int seconds);
  // The process whose decision is held (or was held last).
  pid_t heldProcess();
  // Holds the source's reading of fork, exec and exit (its loop waits in the notice sink, as a
  // slow or overflowing connector would) until an event of this kind and path is judged.
  void holdNoticesUntil(SyscallEventKind kind, const std::string& path);
  // Whether a notice is being held, waiting up to `seconds` for one to be.
  bool waitNoticeHeld(int seconds);
  // Lets the source's reading go on, whatever was judged.
  void releaseNotices();
  // Starts a session of `root`, launched by `launcher`; what it hands on at once is never held.
  tl::expected<std::uint64_t, std::string> addSession(UniqueFd listener, pid_t root,
                                                      pid_t launcher);
  // Runs argv under a new session listener, waits for it, and returns its status and output
  // (left on this process's standard output when not captured).
  RunResult run(const std::vector<std::string>& argv, bool captureOutput = true);
  // Later runs take on a read floor of these roots (the source relies on it), as a session whose
  // policy allows reading beneath them throughout does.
  void readFloor(std::vector<std::string> roots) { floorRoots_ = std::move(roots); }
  // Each decision takes this long, as on a loaded daemon.
  void judgeTaking(std::chrono::microseconds each) { judgeTime_ = each; }

  std::vector<SyscallEvent> events() const;
  // Whether a decision was ever asked for on a thread that did not have the daemon's own
  // identity (root's ids and its file-access capabilities).
  bool judgedAsAnother() const { return judgedAsAnother_; }
  std::vector<ProcessNotice> notices() const;
  bool sawEvent(SyscallEventKind kind, const std::string& path) const;
  void clear();

  LinuxEventSource& source() { return *source_; }
  std::uint64_t lastSession() const { return lastSession_; }
  // Sessions whose tree the source reported empty.
  std::vector<std::uint64_t> emptied() const;

  static std::string probe();

 private:
  bool judge(const SyscallEvent& e);

  std::unique_ptr<LinuxEventSource> source_;
  std::string unavailable_;
  std::mutex holdMutex_;  // guards held_ and holding_
  std::condition_variable holdChanged_;
  std::string held_;
  bool holding_ = false;
  pid_t heldProcess_ = 0;
  std::optional<std::pair<SyscallEventKind, std::string>> noticesHeldUntil_;
  bool noticeHeld_ = false;
  mutable std::mutex mutex_;
  std::vector<DenyRule> rules_;
  std::vector<SyscallEvent> events_;
  std::vector<ProcessNotice> notices_;
  std::vector<std::uint64_t> emptied_;
  std::uint64_t lastSession_ = 0;
  std::atomic<bool> judgedAsAnother_{false};
  std::chrono::microseconds judgeTime_{0};
  std::vector<std::string> floorRoots_;
};

// One byte over a socket, with a descriptor when fd >= 0, and the pid it concerns.
bool sendMessage(int socket, char byte, int fd = -1, pid_t pid = 0);
// Receives what sendMessage sent; byte 0 when the peer is gone.
char receiveMessage(int socket, UniqueFd* fd = nullptr, pid_t* pid = nullptr);

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name, const std::string& content = "x") const;
  std::string sub(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace tarn::platform::testing
