/*
 * Tests service definitions, recorded processes and the supervisor against real processes and
 * files. The fixture gives each test a directory tree of its own, runs the supervisor on a thread,
 * and looks at it from outside through the manager, the log files and signals. Since the
 * supervisor works concurrently, the tests poll for a state instead of expecting it at once. The
 * thread must be joined before its result is read or its directories are removed.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "services/ServiceManager.h"
#include "services/Supervisor.h"

namespace tarn::platform::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls every 20 ms and returns as soon as the condition holds, so a generous limit costs time
// just when a test is failing.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A file that cannot be opened reads as empty text, which lets the polling conditions run before a
// log exists.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ServiceDefinitionTest, ParsesAndRefuses) {
  struct Case {
    std::string text;
    bool ok;
    std::string error;
  };
  // The errors carry the number of the offending line, counted from 1, except for a missing exec,
  // which belongs to no line. In the second case only the first '=' splits the line, so
  // "env=A=b=c" has the value "A=b=c".
  const Case cases[] = {
      {"exec=/opt/tarn/libexec/tarn-daemon\n", true, ""},
      {"# comment\n\nexec=/bin/sleep\narg=100\nenv=A=b=c\n", true, ""},
      {"", false, "svc.service: no exec line"},
      {"exec=relative/path\n", false, "svc.service:1: exec must be an absolute path"},
      {"exec=/bin/true\nuser=root\n", false, "svc.service:2: unknown key user"},
      {"exec=/bin/true\njust words\n", false, "svc.service:2: expected key=value"},
      {"exec=/bin/true\nenv==x\n", false, "svc.service:2: unknown key env"},
  };
  for (const auto& c : cases) {
    const auto parsed = ServiceDefinition::parse("svc", c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    // The texts are compared just when parsing failed as expected; a wrong outcome has already
    // been reported above.
    if (!c.ok && !parsed) {
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
  const auto full = ServiceDefinition::parse("svc", "exec=/bin/sleep\narg=100\nenv=A=b=c\n");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->executable, "/bin/sleep");
  EXPECT_EQ(full->arguments, std::vector<std::string>{"100"});
  EXPECT_EQ(full->environment, std::vector<std::string>{"A=b=c"});
  // A name that could leave the state directory is refused before anything is read.
  EXPECT_FALSE(ServiceDefinition::parse("../x", "exec=/bin/true\n"));
  EXPECT_FALSE(ServiceDefinition::parse(".hidden", "exec=/bin/true\n"));
}

TEST(RecordedProcessTest, AReusedPidIsNotTheRecordedProcess) {
  const auto self = RecordedProcess::of(::getpid());
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->alive());
  RecordedProcess other = *self;
  // Same pid with another start time: this is how a pid that the kernel has given to a later
  // process looks.
  other.startTime += 1;
  EXPECT_FALSE(other.alive());
  const fs::path file = fs::temp_directory_path() / ("tarn-pid-" + std::to_string(::getpid()));
  ASSERT_TRUE(self->write(file.string()));
  const auto read = RecordedProcess::read(file.string());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->pid, self->pid);
  EXPECT_EQ(read->startTime, self->startTime);
  // Opening the stream truncates the file, so the valid record written above is gone and the
  // reader meets text it cannot parse.
  std::ofstream(file) << "garbage\n";
  EXPECT_FALSE(RecordedProcess::read(file.string()));
  fs::remove(file);
}

// A supervisor over a layout of its own, serving a service that writes a line and then waits.
class SupervisorIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name keep parallel runs apart; the removal below clears what an
    // earlier run with the same pid may have left.
    root_ = fs::temp_directory_path() /
            ("tarn-services-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    layout_ = ServiceLayout{(root_ / "share/services").string(), (root_ / "run").string(),
                            (root_ / "log").string()};
    fs::create_directories(layout_.definitionsDir);
    script_ = root_ / "service.sh";
    // The shell prints its pid and then execs sleep, which keeps that pid. The recorded process is
    // therefore the one that waits, and killing it leaves no child behind.
    std::ofstream(script_) << "#!/bin/sh\necho \"up $$\"\nexec sleep 1000\n";
    fs::permissions(script_, fs::perms::owner_all);
    std::ofstream(layout_.definitionPath("svc")) << "exec=" << script_.string() << "\n";
    // Defined, but its program is not installed: left alone.
    std::ofstream(layout_.definitionPath("absent"))
        << "exec=" << (root_ / "nothing").string() << "\n";
  }
  void TearDown() override {
    // The supervisor is joined first, because it would otherwise still be using the directories
    // while they are removed.
    stopSupervisor();
    fs::remove_all(root_);
  }

  void startSupervisor() {
    // The thread writes result_, so a test may read it just after stopSupervisor has joined. stop_
    // is not reset there: one start per fixture.
    thread_ = std::thread([this] { result_ = Supervisor(layout_).run(stop_); });
  }
  void stopSupervisor() {
    stop_ = true;
    // The joinable check lets a test stop the supervisor itself and TearDown do it again, or stop
    // one that was not started.
    if (thread_.joinable()) thread_.join();
  }
  // Builds a new manager at each call, so the answer comes from the state on disk and not from
  // something remembered in the test.
  std::optional<pid_t> pid(const std::string& name) {
    return supervisorManager(layout_)->runningPid(name);
  }

  fs::path root_;
  fs::path script_;
  ServiceLayout layout_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  tl::expected<void, std::string> result_;
};

TEST_F(SupervisorIntegrationTest, StartsLogsRestartsAfterACrashAndStops) {
  startSupervisor();
  ASSERT_TRUE(eventually([&] { return pid("svc").has_value(); }));
  const pid_t first = *pid("svc");
  ASSERT_TRUE(eventually(
      [&] { return readFile(layout_.logPath("svc")).find("up ") != std::string::npos; }));
  // Each line starts with its time in seconds.
  const std::string log = readFile(layout_.logPath("svc"));
  EXPECT_GT(std::strtoll(log.c_str(), nullptr, 10), 1'600'000'000LL) << log;
  // The services' output is the supervisor's user's alone.
  EXPECT_EQ(fs::status(layout_.logPath("svc")).permissions(), fs::perms(0600));
  // The service whose program is missing gets no process, but the reason is left in its own log.
  EXPECT_NE(readFile(layout_.logPath("absent")).find("is absent"), std::string::npos);

  // A second supervisor over the same state is refused.
  std::atomic<bool> never{false};
  const auto second = Supervisor(layout_).run(never);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "another supervisor is running");

  ::kill(first, SIGKILL);  // a crash
  // Between the crash and the restart there may be no pid at all, so the condition asks for one
  // that is present and also differs from the first.
  ASSERT_TRUE(eventually([&] { return pid("svc") && *pid("svc") != first; }));
  EXPECT_NE(readFile(layout_.logPath("svc")).find("supervisor: ended by signal 9"),
            std::string::npos)
      << readFile(layout_.logPath("svc"));

  const pid_t second_pid = *pid("svc");
  stopSupervisor();
  ASSERT_TRUE(result_);
  // Signal 0 only probes. It still succeeds on a zombie, so a failure shows that the process was
  // reaped and not merely ended.
  EXPECT_NE(::kill(second_pid, 0), 0);  // ended and reaped
  EXPECT_FALSE(fs::exists(layout_.pidPath("svc")));
  EXPECT_FALSE(runningSupervisor(layout_));
}

// A service that logs without end fills at most twice the bound: the log and one older file.
TEST_F(SupervisorIntegrationTest, AServicesLogIsBounded) {
  // Writes 40,000,000 bytes in lines of 4000, more than twice 16 MiB (33,554,432), so the log has
  // to roll over at least twice. Rewriting the script in place keeps the execute permission from
  // SetUp.
  std::ofstream(script_) << "#!/bin/sh\nhead -c 40000000 /dev/zero | tr '\\0' x | fold -w 4000\n"
                            "echo done\nexec sleep 1000\n";
  startSupervisor();
  ASSERT_TRUE(eventually(
      [&] { return readFile(layout_.logPath("svc")).find("done") != std::string::npos; }, 60s));
  stopSupervisor();
  const auto size = [](const std::string& path) {
    struct stat info {};
    // A missing file gives -1, which fails the lower bound checked for the older log.
    return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
  };
  const std::string log = layout_.logPath("svc");
  EXPECT_LT(size(log), 16 << 20);
  EXPECT_GE(size(log + ".1"), 16 << 20);
  // The older file has reached the bound and may pass it by less than 8192 bytes, about two of the
  // 4001-byte lines.
  EXPECT_LT(size(log + ".1"), (16 << 20) + 8192);
  EXPECT_FALSE(fs::exists(log + ".2"));
}

TEST_F(SupervisorIntegrationTest, TheManagerRestartsAndRemovesByTheRecordedProcess) {
  // The manager is made before the supervisor runs and serves the whole test, so it has to read
  // the recorded state anew at each call.
  const auto manager = supervisorManager(layout_);
  // Nothing runs yet: a restart is a failure with its reason, not a success.
  const auto early = manager->restart("svc");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "svc is not running");
  const auto unknown = manager->restart("other");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "other is not installed");

  startSupervisor();
  ASSERT_TRUE(eventually([&] { return pid("svc").has_value(); }));
  const pid_t first = *pid("svc");
  ASSERT_TRUE(manager->restart("svc"));
  ASSERT_TRUE(eventually([&] { return pid("svc") && *pid("svc") != first; }, 15s));

  const auto lines = manager->recentLog("svc", 30s);
  ASSERT_TRUE(lines);
  EXPECT_GE(lines->size(), 2u);

  // Kept before the removal, since the record can no longer be asked for the pid afterwards.
  const pid_t second = *pid("svc");
  ASSERT_TRUE(manager->remove("svc"));
  ASSERT_TRUE(eventually([&] { return ::kill(second, 0) != 0; }));
  std::this_thread::sleep_for(1500ms);  // past the restart pause: it stays stopped
  EXPECT_FALSE(pid("svc"));
}

}  // namespace
}  // namespace tarn::platform::services
