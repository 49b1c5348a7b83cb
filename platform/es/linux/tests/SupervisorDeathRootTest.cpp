// A supervisor that dies, as a killed daemon does: its own process, killed while a session's
// call waits for its decision. The kernel answers that call and every later one with ENOSYS.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "SupervisorFixture.h"
#include "es/linux/SupervisedLaunch.h"

namespace tarn::platform::testing {
namespace {

// The supervising process: starts a source ('R', or 'U' when it cannot), takes the listener it
// is sent, holds the decision on opens of `held` and says 'H' once one waits; then waits to be
// killed.
[[noreturn]] void supervise(int socket, const std::string& held) {
  Supervisor sup;
  if (!sup.unavailable().empty()) {
    sendMessage(socket, 'U');
    _exit(0);
  }
  sup.hold(held);
  sendMessage(socket, 'R');
  UniqueFd listener;
  pid_t root = 0;
  if (receiveMessage(socket, &listener, &root) != 'L') _exit(1);
  sendMessage(socket, sup.source().addSessionListener(std::move(listener), 0, root) ? 'A' : 'F');
  if (sup.waitHolding(20)) sendMessage(socket, 'H');
  for (;;) pause();
}

TEST(SupervisorDeathRootTest, EveryCallFailsOnceTheSupervisingProcessIsKilled) {
  if (geteuid() != 0) GTEST_SKIP() << "seccomp supervision of other processes needs root";
  TempDir dir;
  const std::string held = dir.file("held", "held content");
  const std::string allowed = dir.file("allowed", "allowed content");
  int link[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link), 0);
  const pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    close(link[0]);
    supervise(link[1], held);
  }
  close(link[1]);
  const UniqueFd channel(link[0]);
  const auto reap = [&] {
    kill(helper, SIGKILL);
    waitpid(helper, nullptr, 0);
  };
  const char ready = receiveMessage(channel.get());
  if (ready != 'R') {
    reap();
    if (ready == 'U') GTEST_SKIP() << "the event source cannot start here";
    FAIL() << "the supervising process did not start";
  }

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  SupervisedLaunchSpec spec;
  spec.executable = "/bin/sh";
  spec.arguments = {"/bin/sh", "-c",
                    Supervisor::probe() + " open " + held + " r; echo $?; " + Supervisor::probe() +
                        " open " + allowed + " r; echo $?"};
  spec.standardOutput = out[1];
  const UniqueFd quiet(open("/dev/null", O_WRONLY | O_CLOEXEC));
  spec.standardError = quiet.get();
  auto child = launchSupervised(spec, [&](UniqueFd listener, pid_t pid) {
    return sendMessage(channel.get(), 'L', listener.get(), pid) &&
           receiveMessage(channel.get()) == 'A';
  });
  close(out[1]);
  if (!child) {
    close(out[0]);
    reap();
    FAIL() << child.error();
  }
  const bool holding = receiveMessage(channel.get()) == 'H';
  reap();
  std::string output;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) output.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(child->pid, &status, 0);

  EXPECT_TRUE(holding) << "the open waited for the supervisor's decision";
  // The waiting open fails with ENOSYS; sh cannot run the probe again: its exec (126) or its
  // loader's opens (127) fail.
  const std::string waiting = std::to_string(ENOSYS) + "\n";
  EXPECT_TRUE(output == waiting + "126\n" || output == waiting + "127\n") << output;
}

}  // namespace
}  // namespace tarn::platform::testing
