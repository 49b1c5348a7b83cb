#include "PTYSession.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <thread>

#include "PseudoTerminal.h"

namespace tarn::cli {
namespace {

using namespace std::chrono_literals;
using testing::PseudoTerminal;

// The user's terminal is a real pseudo-terminal, read all the time as a terminal emulator reads
// it: the session writes to it on the test's thread, which therefore cannot be its reader. The
// child runs on the session's own pair.
class PTYSessionIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sigset_t winch;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    ::pthread_sigmask(SIG_BLOCK, &winch, nullptr);
    ::tcgetattr(user.slave, &before);
    user.keepReading();
  }
  void TearDown() override {
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }

  // A child on the session's slave: a shell line that answers what it reads. `extra`, when
  // given, is the child's descriptor 3.
  pid_t startChild(int slave, const char* script, int extra = -1) {
    child = ::fork();
    if (child == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      if (extra >= 0) ::dup2(extra, 3);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return child;
  }

  // Runs the loop until the user's terminal has shown `text` or the time is up.
  std::string pumpUntil(MainLoop& loop, const std::string& text) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      loop.runOnce(20ms);
      seen += user.readUntil(text, 10ms);
    }
    return seen;
  }

  PseudoTerminal user;
  termios before{};
  pid_t child = 0;
};

TEST_F(PTYSessionIntegrationTest, ProxiesBothWaysAndRestoresTheTerminal) {
  MainLoop loop;
  PTYSession session(loop, user.slave, user.slave);
  ASSERT_TRUE(session.start());
  termios during{};
  ::tcgetattr(user.slave, &during);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u) << "raw mode";
  startChild(session.slaveFd(), "read line; echo \"got:$line\"; sleep 5");
  ASSERT_TRUE(session.startProxying(child));

  user.type("hello\r");
  EXPECT_NE(pumpUntil(loop, "got:hello").find("got:hello"), std::string::npos);

  session.cleanup();
  session.cleanup();  // once only
  termios after{};
  ::tcgetattr(user.slave, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(session.slaveFd(), -1);
}

TEST_F(PTYSessionIntegrationTest, InterruptByteIsPassedOnAndReportedOncePerRead) {
  MainLoop loop;
  PTYSession session(loop, user.slave, user.slave);
  int interrupts = 0;
  session.onInterrupt = [&] { ++interrupts; };
  ASSERT_TRUE(session.start());
  // The child's own terminal turns 0x03 into SIGINT, which the trap reports.
  startChild(session.slaveFd(),
             "trap 'echo caught-int' INT; echo ready; while :; do sleep 0.05; done");
  ASSERT_TRUE(session.startProxying(child));
  pumpUntil(loop, "ready");
  user.type("\x03\x03\x03");
  EXPECT_NE(pumpUntil(loop, "caught-int").find("caught-int"), std::string::npos);
  EXPECT_EQ(interrupts, 1);
}

TEST_F(PTYSessionIntegrationTest, WindowSizeChangesReachTheChild) {
  MainLoop loop;
  PTYSession session(loop, user.slave, user.slave);
  ASSERT_TRUE(session.start());
  startChild(session.slaveFd(), "trap 'stty size' WINCH; echo ready; while :; do sleep 0.05; done");
  ASSERT_TRUE(session.startProxying(child));
  pumpUntil(loop, "ready");
  winsize size{50, 132, 0, 0};
  ::ioctl(user.master, TIOCSWINSZ, &size);
  ::kill(::getpid(), SIGWINCH);
  EXPECT_NE(pumpUntil(loop, "50 132").find("50 132"), std::string::npos);
}

// A notice never splits a line of the child's (a tool's error message comes in pieces): it
// waits for the line's end, or, after a prompt that ends no line, for the hold time only.
TEST_F(PTYSessionIntegrationTest, NoticesGoBetweenTheChildsLines) {
  MainLoop loop;
  PTYSession session(loop, user.slave, user.slave);
  ASSERT_TRUE(session.start());
  startChild(session.slaveFd(),
             "stty -echo; printf 'cat: f'; read x; printf ': refused\\n$ '; sleep 5");
  ASSERT_TRUE(session.startProxying(child));
  std::string seen = pumpUntil(loop, "cat: f");
  session.noticeHold = 60s;
  session.writeNotice("tarn: refused read f");
  for (int i = 0; i < 5; ++i) loop.runOnce(20ms);
  seen += user.readUntil("tarn:", 10ms);
  EXPECT_EQ(seen.find("tarn:"), std::string::npos) << "written mid-line:\n" << seen;
  user.type("\r");
  seen += pumpUntil(loop, "$ ");
  // After the hold the notice takes the prompt's line, and the prompt is drawn again below it.
  session.noticeHold = 50ms;
  session.writeNotice("tarn: refused read g");
  seen += pumpUntil(loop, "read g\r\n$ ");
  EXPECT_NE(seen.find("cat: f: refused\r\ntarn: refused read f\r\n$ \r\x1b[Ktarn: refused read "
                      "g\r\n$ "),
            std::string::npos)
      << seen;
}

// A notice comes after what the child wrote before the refused operation, however much of it
// waits in the pseudo-terminal: the child is stopped in the operation until it is answered.
TEST_F(PTYSessionIntegrationTest, NoticesComeAfterTheChildsPendingOutput) {
  MainLoop loop;
  PTYSession session(loop, user.slave, user.slave);
  ASSERT_TRUE(session.start());
  // Some 11 KB: several reads' worth, yet well within what the pair holds (16 to 20 KiB), so
  // that all of it is written, and waits, when the child says so on descriptor 3.
  int written[2];
  ASSERT_EQ(::pipe2(written, O_CLOEXEC), 0);
  platform::UniqueFd writtenRead(written[0]), writtenWrite(written[1]);
  startChild(session.slaveFd(), "stty -echo; seq 1 2000; printf 'last\\n'; echo >&3; read x",
             writtenWrite.get());
  writtenWrite.reset();
  ASSERT_TRUE(session.startProxying(child));
  pollfd done{writtenRead.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&done, 1, 10'000), 1) << "the child did not finish writing";
  session.writeNotice("tarn: refused read f");
  const std::string seen = pumpUntil(loop, "tarn: refused read f\r\n");
  EXPECT_NE(seen.find("1999\r\n2000\r\nlast\r\ntarn: refused read f\r\n"), std::string::npos)
      << seen.substr(seen.size() > 200 ? seen.size() - 200 : 0);
}

// While a full-screen program holds the alternate screen, a notice waits until it leaves, and
// is then written where the program found the main screen.
TEST_F(PTYSessionIntegrationTest, NoticesWaitForTheAlternateScreenToEnd) {
  MainLoop loop;
  PTYSession session(loop, user.slave, user.slave);
  ASSERT_TRUE(session.start());
  startChild(session.slaveFd(),
             "stty -echo; printf 'less f\\n\\033[?1049h\\033[Hpage'; read x; "
             "printf '\\033[?1049l$ '; read x");
  ASSERT_TRUE(session.startProxying(child));
  session.noticeHold = 10ms;
  std::string seen = pumpUntil(loop, "page");
  session.writeNotice("tarn: refused read f");
  for (int i = 0; i < 10; ++i) loop.runOnce(20ms);
  seen += user.readUntil("tarn:", 10ms);
  EXPECT_EQ(seen.find("tarn:"), std::string::npos) << "drawn over the full screen:\n" << seen;
  user.type("\r");
  seen += pumpUntil(loop, "$ ");
  EXPECT_NE(seen.find("page\x1b[?1049ltarn: refused read f\r\n$ "), std::string::npos) << seen;
}

// A notice that comes once the session is over is written at once, wherever the child left its
// screen: nothing is left to wait for.
TEST_F(PTYSessionIntegrationTest, NoticesAfterTheEndAreWrittenAtOnce) {
  MainLoop loop;
  PTYSession session(loop, user.slave, user.slave);
  ASSERT_TRUE(session.start());
  startChild(session.slaveFd(), "printf '\\033[?1049hfull'; sleep 5");
  ASSERT_TRUE(session.startProxying(child));
  pumpUntil(loop, "full");
  session.forwardPendingOutput();
  session.cleanup();
  session.writeNotice("tarn: refused read late");
  // On a line of its own: the terminal is back in its own mode, which may add carriage returns.
  const std::string seen = user.readUntil("late\r", 500ms);
  EXPECT_NE(seen.find("\ntarn: refused read late\r"), std::string::npos) << seen;
}

TEST_F(PTYSessionIntegrationTest, PausedOutputIsDrainedThenFlowsAgain) {
  MainLoop loop;
  PTYSession session(loop, user.slave, user.slave);
  ASSERT_TRUE(session.start());
  startChild(session.slaveFd(), "echo before; read x; echo after; sleep 5");
  ASSERT_TRUE(session.startProxying(child));
  session.pause();
  std::this_thread::sleep_for(300ms);
  session.drain();
  for (int i = 0; i < 5; ++i) loop.runOnce(20ms);
  EXPECT_EQ(user.readUntil("before", 200ms).find("before"), std::string::npos);
  session.resume();
  user.type("\r");
  EXPECT_NE(pumpUntil(loop, "after").find("after"), std::string::npos);
}

// After a prompt of the program's own, the terminal gets the cursor the child left.
TEST_F(PTYSessionIntegrationTest, TheChildsCursorIsGivenBack) {
  for (const bool childHidesIt : {false, true}) {
    SCOPED_TRACE(childHidesIt ? "hidden by the child" : "shown");
    MainLoop loop;
    PTYSession session(loop, user.slave, user.slave);
    ASSERT_TRUE(session.start());
    startChild(session.slaveFd(), childHidesIt ? "printf '\\033[4 q\\033[?25lready'; sleep 5"
                                               : "printf 'ready'; sleep 5");
    ASSERT_TRUE(session.startProxying(child));
    ASSERT_NE(pumpUntil(loop, "ready").find("ready"), std::string::npos);
    session.restoreCursor();
    const std::string cursor = childHidesIt ? "\x1b[?25l\x1b[4 q" : "\x1b[?25h\x1b[0 q";
    EXPECT_NE(user.readUntil(cursor, 2s).find(cursor), std::string::npos);
    session.cleanup();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    child = 0;
  }
}

TEST_F(PTYSessionIntegrationTest, StartOrderIsChecked) {
  MainLoop loop;
  PTYSession session(loop, user.slave, user.slave);
  const auto early = session.startProxying(1);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().description(), "PTY session not started");
  ASSERT_TRUE(session.start());
  const auto twice = session.start();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().description(), "PTY session already started");
}

TEST_F(PTYSessionIntegrationTest, InputThatIsNoTerminalGetsNoRawMode) {
  MainLoop loop;
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  PTYSession session(loop, input[0], user.slave);
  ASSERT_TRUE(session.start());
  EXPECT_GE(session.slaveFd(), 0);
  session.cleanup();
  ::close(input[0]);
  ::close(input[1]);
}

}  // namespace
}  // namespace tarn::cli
