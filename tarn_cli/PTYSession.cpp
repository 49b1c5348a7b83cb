#include "PTYSession.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "Loggers.h"

namespace tarn::cli {
namespace {

constexpr std::size_t kBufferSize = 4096;
// How long keystrokes wait for a child that does not read its input before they are dropped.
constexpr auto kInputWriteLimit = std::chrono::milliseconds(500);

void writeAllTo(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // errors are not retried
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string PTYError::description() const {
  switch (kind) {
    case Kind::openptyFailed:
      return "Failed to allocate PTY: " + std::string(std::strerror(error));
    case Kind::tcgetAttrFailed:
      return "Failed to get terminal attributes: " + std::string(std::strerror(error));
    case Kind::tcsetAttrFailed:
      return "Failed to set terminal attributes: " + std::string(std::strerror(error));
    case Kind::ioctlFailed:
      return "Failed ioctl " + name + ": " + std::string(std::strerror(error));
    case Kind::alreadyStarted:
      return "PTY session already started";
    case Kind::notStarted:
      return "PTY session not started";
  }
  return "PTY error";
}

PTYSession::PTYSession(MainLoop& loop, int inputFd, int outputFd)
    : loop_(loop), inputFd_(inputFd), outputFd_(outputFd) {}

PTYSession::~PTYSession() { cleanup(); }

tl::expected<void, PTYError> PTYSession::start() {
  std::lock_guard guard(stateLock_);
  if (isStarted_) return tl::unexpected(PTYError{PTYError::Kind::alreadyStarted});
  const bool terminal = ::isatty(inputFd_) == 1;
  std::optional<termios> attributes;
  std::optional<winsize> size;
  if (terminal) {
    termios t{};
    if (::tcgetattr(inputFd_, &t) == 0) attributes = t;
    winsize w{};
    if (::ioctl(inputFd_, TIOCGWINSZ, &w) == 0) size = w;
  }
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, attributes ? &*attributes : nullptr,
                size ? &*size : nullptr) != 0) {
    return tl::unexpected(PTYError{PTYError::Kind::openptyFailed, errno});
  }
  // Neither end may leak into the child beyond the three streams it is given.
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  masterFd_ = master;
  slaveFd_ = slave;
  if (terminal) {
    originalTermios_ = attributes;
    if (!originalTermios_) {
      termios t{};
      if (::tcgetattr(inputFd_, &t) != 0) {
        return tl::unexpected(PTYError{PTYError::Kind::tcgetAttrFailed, errno});
      }
      originalTermios_ = t;
    }
    termios raw = *originalTermios_;
    ::cfmakeraw(&raw);
    // Now, not after a flush: what the user typed while the session started reaches the child.
    if (::tcsetattr(inputFd_, TCSANOW, &raw) != 0) {
      return tl::unexpected(PTYError{PTYError::Kind::tcsetAttrFailed, errno});
    }
    stdinWasRawMode_ = true;
  }
  isStarted_ = true;
  return {};
}

int PTYSession::slaveFd() {
  std::lock_guard guard(stateLock_);
  return slaveFd_;
}

tl::expected<void, PTYError> PTYSession::startProxying(pid_t childPid) {
  int master;
  {
    std::lock_guard guard(stateLock_);
    if (!isStarted_ || isCleanedUp_) return tl::unexpected(PTYError{PTYError::Kind::notStarted});
    childPid_ = childPid;
    master = masterFd_;
  }
  // SIGWINCH is blocked in every thread of the session (see SessionRunner); it arrives here.
  sigset_t winch;
  sigemptyset(&winch);
  sigaddset(&winch, SIGWINCH);
  sigwinchFd_.reset(::signalfd(-1, &winch, SFD_CLOEXEC | SFD_NONBLOCK));
  if (sigwinchFd_) {
    sigwinchSource_ = loop_.watch(sigwinchFd_.get(), [this] {
      signalfd_siginfo info;
      while (::read(sigwinchFd_.get(), &info, sizeof info) == sizeof info) {
      }
      forwardWindowSize();
    });
  }
  stdinReadSource_ = loop_.watch(inputFd_, [this] { handleStdinRead(); });
  masterReadSource_ = loop_.watch(master, [this] { forwardMasterOutput(); });
  return {};
}

void PTYSession::handleStdinRead() {
  char buffer[kBufferSize];
  const ssize_t n = ::read(inputFd_, buffer, sizeof buffer);
  ptyLog().debug(fmt::format("handleStdinRead: bytesRead={}", n));
  if (n <= 0) {
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // End of input or an error: nothing more will come, so stop watching.
    if (stdinReadSource_) loop_.unwatch(*stdinReadSource_);
    stdinReadSource_.reset();
    return;
  }
  if (std::memchr(buffer, 0x03, static_cast<std::size_t>(n)) != nullptr) {
    ptyLog().info("Detected Ctrl+C (0x03), calling onInterrupt");
    if (onInterrupt) onInterrupt();
  }
  writeToMaster(buffer, static_cast<std::size_t>(n));
}

void PTYSession::writeToMaster(const char* data, std::size_t size) {
  int master;
  {
    std::lock_guard guard(stateLock_);
    master = masterFd_;
  }
  if (master < 0) return;
  // The master is written without blocking: a child that does not read its input must not hold
  // up the main loop; keystrokes it has not taken within the limit are dropped.
  const int flags = ::fcntl(master, F_GETFL);
  ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + kInputWriteLimit;
  while (size > 0) {
    const ssize_t n = ::write(master, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      continue;
    }
    break;
  }
  ::fcntl(master, F_SETFL, flags);
}

void PTYSession::forwardMasterOutput() {
  int master;
  {
    std::lock_guard guard(stateLock_);
    master = masterFd_;
  }
  if (master < 0) return;
  char buffer[kBufferSize];
  const ssize_t n = ::read(master, buffer, sizeof buffer);
  if (n <= 0) return;
  passOn(std::string_view(buffer, static_cast<std::size_t>(n)));
}

void PTYSession::forwardAvailableOutput(int reads) {
  int master;
  {
    std::lock_guard guard(stateLock_);
    master = masterFd_;
  }
  if (master < 0) return;
  for (int i = 0; reads < 0 || i < reads; ++i) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) break;
    char buffer[kBufferSize];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    passOn(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

void PTYSession::passOn(std::string_view output) {
  const auto lineStart = screen_.feed(output);
  if (heldNotices_.empty() || !lineStart) {
    writeAllTo(outputFd_, output.data(), output.size());
  } else {
    // The held notices go in at the child's last line start on the main screen.
    writeAllTo(outputFd_, output.data(), *lineStart);
    writeHeldNotices("");
    writeAllTo(outputFd_, output.data() + *lineStart, output.size() - *lineStart);
  }
  scheduleNotices();
}

void PTYSession::writeNotice(std::string_view line) {
  // What the child wrote before the operation this notice tells of comes first; a child that
  // writes without end is read for a bounded while only.
  forwardAvailableOutput(32);
  if (heldNoticeCount_ < kHeldNoticeLimit) {
    heldNotices_ += line;
    heldNotices_ += "\r\n";
    ++heldNoticeCount_;
  } else {
    ++droppedNotices_;
  }
  bool ended;
  {
    std::lock_guard guard(stateLock_);
    ended = isCleanedUp_;
  }
  // Once the session is over nothing is left to wait for: the terminal is the program's again.
  if (ended) {
    releaseNotices();
  } else {
    scheduleNotices();
  }
}

void PTYSession::scheduleNotices() {
  if (heldNotices_.empty() || screen_.alternateScreen()) {
    disarmNoticeTimer();
  } else if (screen_.atLineStart()) {
    writeHeldNotices("");
  } else {
    armNoticeTimer();
  }
}

void PTYSession::armNoticeTimer() {
  if (!noticeTimer_) {
    noticeTimer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!noticeTimer_) {
      releaseAfterHold();
      return;
    }
    noticeTimerSource_ = loop_.watch(noticeTimer_.get(), [this] {
      std::uint64_t expirations;
      while (::read(noticeTimer_.get(), &expirations, sizeof expirations) > 0) {
      }
      releaseAfterHold();
    });
  }
  // Armed by the first notice held; later ones wait no longer than it.
  itimerspec when{};
  if (::timerfd_gettime(noticeTimer_.get(), &when) == 0 && when.it_value.tv_sec == 0 &&
      when.it_value.tv_nsec == 0) {
    const auto hold = std::max(noticeHold, std::chrono::milliseconds(1));
    when.it_value.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(hold).count();
    when.it_value.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(hold % std::chrono::seconds(1))
            .count());
    ::timerfd_settime(noticeTimer_.get(), 0, &when, nullptr);
  }
}

void PTYSession::disarmNoticeTimer() {
  if (!noticeTimer_) return;
  const itimerspec disarmed{};
  ::timerfd_settime(noticeTimer_.get(), 0, &disarmed, nullptr);
}

void PTYSession::releaseAfterHold() {
  if (heldNotices_.empty() || screen_.alternateScreen()) return;
  if (screen_.atLineStart()) {
    writeHeldNotices("");
    return;
  }
  // The child waits mid-line, at a prompt say: the notices take the line's place and the line
  // is drawn again below them, so that the cursor stays where the child left it. A line that
  // may fill more than one row, or moves the cursor, is left as it is and drawn again.
  const auto line = screen_.currentLine();
  winsize size{};
  const bool fits = line && screen_.plainLine() && ::ioctl(outputFd_, TIOCGWINSZ, &size) == 0 &&
                    line->size() < size.ws_col;
  if (fits) {
    writeHeldNotices("\r\x1b[K", *line);
  } else if (line) {
    writeHeldNotices("\r\n", *line);
  } else {
    writeHeldNotices("\r\n");
    screen_.lineEndedByProgram();
  }
}

void PTYSession::releaseNotices() {
  if (heldNotices_.empty()) return;
  // A child that ended on the alternate screen left the cursor wherever it drew last.
  const bool lineStart = screen_.atLineStart() && !screen_.alternateScreen();
  writeHeldNotices(lineStart ? "" : "\r\n");
  screen_.lineEndedByProgram();
}

void PTYSession::writeHeldNotices(std::string prefix, std::string_view suffix) {
  disarmNoticeTimer();
  if (droppedNotices_ > 0) {
    heldNotices_ +=
        fmt::format("tarn: {} more refusals were not shown (tarn logs --denials lists them)\r\n",
                    droppedNotices_);
  }
  prefix += std::exchange(heldNotices_, {});
  prefix += suffix;
  heldNoticeCount_ = 0;
  droppedNotices_ = 0;
  writeAllTo(outputFd_, prefix.data(), prefix.size());
}

void PTYSession::forwardWindowSize() {
  winsize size{};
  if (::ioctl(inputFd_, TIOCGWINSZ, &size) != 0) return;
  int master;
  pid_t child;
  {
    std::lock_guard guard(stateLock_);
    master = masterFd_;
    child = childPid_;
  }
  if (master >= 0) ::ioctl(master, TIOCSWINSZ, &size);
  if (child > 0) ::kill(child, SIGWINCH);
}

void PTYSession::pause() {
  std::lock_guard guard(stateLock_);
  if (stdinReadSource_) loop_.suspend(*stdinReadSource_);
  if (masterReadSource_) loop_.suspend(*masterReadSource_);
}

void PTYSession::resume() {
  std::lock_guard guard(stateLock_);
  if (stdinReadSource_) loop_.resume(*stdinReadSource_);
  if (masterReadSource_) loop_.resume(*masterReadSource_);
}

void PTYSession::restoreCursor() {
  const std::string cursor =
      std::string(screen_.cursorShown() ? "\x1b[?25h" : "\x1b[?25l") + "\x1b[" +
      (screen_.cursorStyle().empty() ? std::string("0") : screen_.cursorStyle()) + " q";
  writeAllTo(outputFd_, cursor.data(), cursor.size());
}

void PTYSession::drain() {
  int master;
  {
    std::lock_guard guard(stateLock_);
    master = masterFd_;
  }
  if (master < 0) return;
  const int flags = ::fcntl(master, F_GETFL);
  ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
  char buffer[kBufferSize];
  while (::read(master, buffer, sizeof buffer) > 0) {
  }
  ::fcntl(master, F_SETFL, flags);
}

void PTYSession::forwardPendingOutput() {
  forwardAvailableOutput(-1);
  releaseNotices();
}

void PTYSession::cleanup() {
  std::optional<termios> saved;
  bool wasRaw;
  int master, slave;
  {
    std::lock_guard guard(stateLock_);
    if (isCleanedUp_) return;
    isCleanedUp_ = true;
    saved = originalTermios_;
    wasRaw = stdinWasRawMode_;
    master = std::exchange(masterFd_, -1);
    slave = std::exchange(slaveFd_, -1);
  }
  releaseNotices();
  for (auto* source :
       {&stdinReadSource_, &masterReadSource_, &sigwinchSource_, &noticeTimerSource_}) {
    if (*source) loop_.unwatch(**source);
    source->reset();
  }
  sigwinchFd_.reset();
  noticeTimer_.reset();
  if (wasRaw && saved) ::tcsetattr(inputFd_, TCSAFLUSH, &*saved);
  if (master >= 0) ::close(master);
  if (slave >= 0) ::close(slave);
}

}  // namespace tarn::cli
