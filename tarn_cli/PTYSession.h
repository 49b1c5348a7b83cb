#pragma once

// The child's own pseudo-terminal while the user's terminal stays under this program's control:
// the pair copies the user's terminal settings and size, the user's terminal goes raw, and the
// main loop shuttles bytes both ways, spots the interrupt byte and forwards window-size changes.
// `cleanup` restores the terminal exactly once, whatever ends the session.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <utility>

#include <tl/expected.hpp>

#include "MainLoop.h"
#include "ScreenTracker.h"
#include "xpc/FileHandle.h"

namespace tarn::cli {

struct PTYError {
  enum class Kind {
    openptyFailed,
    tcgetAttrFailed,
    tcsetAttrFailed,
    ioctlFailed,
    alreadyStarted,
    notStarted
  };
  explicit PTYError(Kind k, int e = 0, std::string n = {})
      : kind(k), error(e), name(std::move(n)) {}

  Kind kind;
  int error = 0;     // errno, for the first four
  std::string name;  // the ioctl, for ioctlFailed

  std::string description() const;
};

class PTYSession {
 public:
  // The user's side: standard input and output by default; tests pass a terminal of their own.
  explicit PTYSession(MainLoop& loop, int inputFd = 0, int outputFd = 1);
  ~PTYSession();
  PTYSession(const PTYSession&) = delete;
  PTYSession& operator=(const PTYSession&) = delete;

  tl::expected<void, PTYError> start();
  // The slave end for the child's standard streams; -1 once cleaned up.
  int slaveFd();
  // Called (on the loop's thread) when a read of the input holds byte 0x03.
  std::function<void()> onInterrupt;
  tl::expected<void, PTYError> startProxying(pid_t childPid);
  void pause();
  void resume();
  // Discards what the child wrote that has not been passed on.
  void drain();
  // Gives the user's terminal back the cursor the child left (shown or hidden, its shape), after
  // the program drew something of its own that changed it (main loop only).
  void restoreCursor();
  // Passes on what the child wrote that has not been passed on yet (its last words).
  void forwardPendingOutput();
  // Writes a line of the program's own onto the user's terminal on a line of its own, after what
  // the child wrote before it and never in the middle of a line of the child's: while the child
  // is mid-line the notice waits for its line end, or for a short quiet time (a prompt that ends
  // no line, which is then drawn again below the notice); while a full-screen program holds the
  // alternate screen it waits until the program leaves it (main loop only).
  void writeNotice(std::string_view line);
  // How long a notice waits for the child's line end: a tool writes an error message in pieces
  // within microseconds; a prompt is left without a line end for good.
  std::chrono::milliseconds noticeHold{250};
  // Notices held at most; those beyond are counted and said in one line.
  static constexpr std::size_t kHeldNoticeLimit = 100;
  void cleanup();

 private:
  void handleStdinRead();
  void forwardMasterOutput();
  void forwardWindowSize();
  void writeToMaster(const char* data, std::size_t size);
  // Reads what the child wrote and has not been passed on, at most `reads` pieces.
  void forwardAvailableOutput(int reads);
  // Passes a piece of the child's output on, the held notices at its last line start.
  void passOn(std::string_view output);
  // Writes the held notices now if the terminal allows, else arms or disarms the wait.
  void scheduleNotices();
  // The wait is over: a prompt the notices go before is drawn again after them.
  void releaseAfterHold();
  // Writes the held notices whatever the child's screen (the child is gone).
  void releaseNotices();
  void writeHeldNotices(std::string prefix, std::string_view suffix = {});
  void armNoticeTimer();
  void disarmNoticeTimer();

  MainLoop& loop_;
  const int inputFd_;
  const int outputFd_;
  ScreenTracker screen_;     // the child's output passed on (main loop only)
  std::string heldNotices_;  // notices waiting for the child's line end (main loop only)
  std::size_t heldNoticeCount_ = 0;
  std::size_t droppedNotices_ = 0;
  platform::UniqueFd noticeTimer_;  // timerfd: ends that wait (main loop only)
  std::optional<MainLoop::Token> noticeTimerSource_;

  std::mutex stateLock_;  // guards the descriptors and the flags
  int masterFd_ = -1;
  int slaveFd_ = -1;
  std::optional<termios> originalTermios_;
  bool stdinWasRawMode_ = false;
  bool isStarted_ = false;
  bool isCleanedUp_ = false;
  pid_t childPid_ = 0;

  // Loop thread only.
  std::optional<MainLoop::Token> stdinReadSource_;
  std::optional<MainLoop::Token> masterReadSource_;
  std::optional<MainLoop::Token> sigwinchSource_;
  platform::UniqueFd sigwinchFd_;
};

}  // namespace tarn::cli
