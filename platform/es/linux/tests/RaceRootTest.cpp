// Races against the check: a second thread of the supervised process changes the path or
// address after the supervisor read it. The supervisor acts on its own copy, so nothing the
// policy denies may ever be reached.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "SupervisorFixture.h"
#include "es/linux/ReadFloor.h"

namespace tarn::platform::testing {
namespace {

using Kind = SyscallEventKind;
constexpr int kTries = 10000;

// Accepts and drops connections until stopped, so the backlog never fills.
class TcpSink {
 public:
  TcpSink() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4096);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = accept(fd_, nullptr, nullptr);
        if (c >= 0) close(c);
      }
    });
  }
  ~TcpSink() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class RaceRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sup.unavailable().empty()) GTEST_SKIP() << sup.unavailable();
  }
  int bypasses(std::vector<std::string> args) {
    args.insert(args.begin(), Supervisor::probe());
    RunResult r = sup.run(args);
    EXPECT_EQ(r.exitCode, 0) << r.launchError;
    std::printf("[ figures  ] %s: %s bypasses in %d tries\n", args[1].c_str(),
                r.output.empty() ? "?" : r.output.substr(0, r.output.size() - 1).c_str(), kTries);
    return r.output.empty() ? -1 : std::atoi(r.output.c_str());
  }
  Supervisor sup;
  TempDir dir;
};

TEST_F(RaceRootTest, OpenWithAFlippingPathBuffer) {
  std::string allowed = dir.file("allowed"), denied = dir.file("denied");
  sup.deny({Kind::Open, denied});
  EXPECT_EQ(bypasses({"race-open", allowed, denied, std::to_string(kTries)}), 0);
  EXPECT_TRUE(sup.sawEvent(Kind::Open, denied)) << "the race never reached the denied file";
}

TEST_F(RaceRootTest, OpenThroughASwappedSymbolicLinkDirectory) {
  std::string good = dir.sub("good"), bad = dir.sub("bad");
  dir.file("good/f");
  dir.file("bad/f");
  sup.deny({Kind::Open, bad + "/"});
  EXPECT_EQ(
      bypasses({"race-symlink", dir.path() + "/link", good, bad, "f", std::to_string(kTries)}), 0);
  EXPECT_TRUE(sup.sawEvent(Kind::Open, bad + "/f")) << "the race never reached the denied file";
}

TEST_F(RaceRootTest, BindThroughASwappedSymbolicLinkDirectory) {
  std::string good = dir.sub("good"), bad = dir.sub("bad");
  sup.deny({Kind::UipcBind, bad + "/"});
  EXPECT_EQ(bypasses({"race-bind", dir.path() + "/link", good, bad, std::to_string(kTries)}), 0);
  bool reached = false;
  for (const auto& e : sup.events()) {
    reached = reached || (e.kind == Kind::UipcBind && e.file.path.rfind(bad + "/", 0) == 0);
  }
  EXPECT_TRUE(reached) << "the race never reached the denied directory";
}

// Beneath the read floor the kernel opens what the daemon allowed (the call continues): a path
// swapped in after the decision is the kernel's to refuse, and it refuses all that lies outside
// the floor.
class ReadFloorRaceRootTest : public RaceRootTest {
 protected:
  void SetUp() override {
    RaceRootTest::SetUp();
    if (IsSkipped()) return;
    if (landlockAbi() == 0) GTEST_SKIP() << "the kernel has no Landlock";
    // The probe and its loader are started by the kernel, which reads them beneath the floor.
    sup.readFloor({dir.sub("floor"), Supervisor::probe(), "/usr"});
  }
};

TEST_F(ReadFloorRaceRootTest, OpenWithAFlippingPathBuffer) {
  std::string allowed = dir.file("floor/allowed"), denied = dir.file("denied");
  sup.deny({Kind::Open, denied});
  EXPECT_EQ(bypasses({"race-open", allowed, denied, std::to_string(kTries)}), 0);
  EXPECT_TRUE(sup.sawEvent(Kind::Open, allowed));
}

TEST_F(ReadFloorRaceRootTest, DirectoryOpenWithAFlippingPathBuffer) {
  std::string allowed = dir.sub("floor/allowed"), denied = dir.sub("denied");
  sup.deny({Kind::Open, denied});
  EXPECT_EQ(bypasses({"race-open-directory", allowed, denied, std::to_string(kTries)}), 0);
  EXPECT_TRUE(sup.sawEvent(Kind::Open, allowed));
}

TEST_F(ReadFloorRaceRootTest, OpenThroughASwappedSymbolicLinkDirectory) {
  std::string good = dir.sub("floor/good"), bad = dir.sub("bad");
  dir.file("floor/good/f");
  dir.file("bad/f");
  sup.deny({Kind::Open, bad + "/"});
  EXPECT_EQ(
      bypasses({"race-symlink", dir.path() + "/link", good, bad, "f", std::to_string(kTries)}), 0);
  EXPECT_TRUE(sup.sawEvent(Kind::Open, good + "/f"));
}

// The kernel lists the descriptor it finds when the call goes on: another thread may put any
// directory there that it could open, and it can open none that the policy refuses.
TEST_F(ReadFloorRaceRootTest, DirectoryListingOfAFlippingDescriptor) {
  std::string allowed = dir.sub("floor/listed"), denied = dir.sub("denied");
  dir.file("floor/listed/plain");
  dir.file("denied/secret-entry");
  sup.deny({Kind::Open, denied});
  sup.deny({Kind::ReadDir, denied});
  EXPECT_EQ(bypasses({"race-getdents", allowed, denied, "secret-entry", std::to_string(kTries)}),
            0);
  EXPECT_TRUE(sup.sawEvent(Kind::ReadDir, allowed));
}

TEST_F(RaceRootTest, ConnectWithAFlippingAddress) {
  TcpSink good, bad;
  sup.deny({Kind::NetworkFlow, "", bad.port()});
  EXPECT_EQ(bypasses({"race-connect", std::to_string(good.port()), std::to_string(bad.port()),
                      std::to_string(kTries)}),
            0);
}

TEST_F(RaceRootTest, UnlinkWithAFlippingPath) {
  std::string allowed = dir.file("allowed"), denied = dir.file("denied");
  sup.deny({Kind::Unlink, denied});
  EXPECT_EQ(bypasses({"race-unlink", allowed, denied, std::to_string(kTries)}), 0);
  EXPECT_TRUE(sup.sawEvent(Kind::Unlink, denied)) << "the race never reached the denied file";
}

TEST_F(RaceRootTest, RenameWithAFlippingPath) {
  std::string allowed = dir.file("allowed"), denied = dir.file("denied");
  sup.deny({Kind::Rename, denied});
  EXPECT_EQ(bypasses({"race-rename", allowed, denied, std::to_string(kTries)}), 0);
  EXPECT_TRUE(sup.sawEvent(Kind::Rename, denied)) << "the race never reached the denied file";
}

// An exec cannot be performed by the supervisor: the kernel reads the path again after the
// decision. The exec is checked when it has happened, and a process that runs another file than
// the one approved is killed before it gets anywhere.
TEST_F(RaceRootTest, ExecWithAFlippingPath) {
  constexpr int kExecTries = 200;
  const std::string denied = dir.path() + "/denied-probe";
  std::filesystem::copy_file(Supervisor::probe(), denied);
  sup.deny({Kind::Exec, denied});
  const RunResult r =
      sup.run({Supervisor::probe(), "race-exec", "/bin/true", denied, std::to_string(kExecTries)});
  EXPECT_EQ(r.exitCode, 0) << r.launchError;
  int bypasses = -1, killed = -1;
  std::sscanf(r.output.c_str(), "%d %d", &bypasses, &killed);
  std::printf(
      "[ figures  ] race-exec: %d bypasses in %d tries (%d runs of the other file killed)\n",
      bypasses, kExecTries, killed);
  EXPECT_EQ(bypasses, 0);
}

// The arguments of an exec are read again by the kernel: a word an exec rule denies, written by
// another thread after the judgement, never reaches the program.
TEST_F(RaceRootTest, ExecWithFlippingArguments) {
  constexpr int kExecTries = 200;
  sup.deny({Kind::Exec, Supervisor::probe(), 0, "ran-no"});
  const RunResult r = sup.run({Supervisor::probe(), "race-exec-arguments", Supervisor::probe(),
                               std::to_string(kExecTries)});
  EXPECT_EQ(r.exitCode, 0) << r.launchError;
  int bypasses = -1, killed = -1;
  std::sscanf(r.output.c_str(), "%d %d", &bypasses, &killed);
  std::printf("[ figures  ] race-exec-arguments: %d bypasses in %d tries (%d runs killed)\n",
              bypasses, kExecTries, killed);
  EXPECT_EQ(bypasses, 0);
}

// A script swapped for another one of the same interpreter: the interpreter that runs is the
// approved one, but its arguments name the other script.
TEST_F(RaceRootTest, ScriptWithAFlippingPath) {
  constexpr int kExecTries = 200;
  const std::string allowed = dir.file("script-a.sh", "#!/bin/sh\nexit 0\n");
  const std::string denied = dir.file("script-b.sh", "#!/bin/sh\nexit 42\n");
  chmod(allowed.c_str(), 0755);
  chmod(denied.c_str(), 0755);
  sup.deny({Kind::Exec, denied});
  const RunResult r =
      sup.run({Supervisor::probe(), "race-exec", allowed, denied, std::to_string(kExecTries)});
  EXPECT_EQ(r.exitCode, 0) << r.launchError;
  int bypasses = -1, killed = -1;
  std::sscanf(r.output.c_str(), "%d %d", &bypasses, &killed);
  std::printf("[ figures  ] race-exec of scripts: %d bypasses in %d tries (%d runs killed)\n",
              bypasses, kExecTries, killed);
  EXPECT_EQ(bypasses, 0);
}

}  // namespace
}  // namespace tarn::platform::testing
