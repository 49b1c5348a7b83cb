// Registration of the services through the privileged helper and the file-backed supervisor of
// this build tree, with the real daemon and network filter; the agent's registration with the
// real agent; the setup page's repair, restart and stop of those services.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "AppTestSupport.h"
#include "SetupModel.h"
#include "TarnShared/DaemonConnection.h"
#include "XPCTestSupport.h"
#include "log/Log.h"
#include "registration/ServiceRegistration.h"
#include "services/ServiceManager.h"
#include "support/process_state.h"

namespace tarn::app {
namespace {

namespace fs = std::filesystem;
using platform::AppServiceStatus;
using testing::eventually;

const std::string kRoot = TARN_BUILD_ROOT;
const fs::path kRunBase = "/run/tarn-tests";

// An installation of the services for the test: the build's programs copied into libexec/ of
// a root-owned tree under `base` (one per test process: the tests run in parallel).
std::string makeInstallation(const fs::path& base) {
  const fs::path root = base / ("installation-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "libexec");
  for (const char* program :
       {TARN_DAEMON_BINARY, TARN_SERVICES_BINARY, TARN_PRIVILEGED_BINARY, TARN_FILTER_BINARY}) {
    fs::copy_file(program, root / "libexec" / fs::path(program).filename());
  }
  // The app and the agent, with the library that tells them where their installation is.
  fs::create_directories(root / "bin");
  fs::create_directories(root / "lib");
  for (const char* program : {TARN_APP_BINARY, TARN_AGENT_BINARY}) {
    fs::copy_file(program, root / "bin" / fs::path(program).filename());
  }
  fs::copy_file(TARN_SHARED_LIBRARY, root / "lib" / fs::path(TARN_SHARED_LIBRARY).filename());
  return root.string();
}

struct ProgramRun {
  int status = -1;
  std::string output;
};

// Runs `argv` with /usr/local/bin on a private tmpfs of a mount namespace of its own, so that
// the command link it makes never reaches the machine's.
ProgramRun runWithPrivateCommandDirectory(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/usr/local/bin", "tmpfs", 0, "mode=0755") != 0) {
      ::_exit(125);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ProgramRun run;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using tarn::testing::ScopedEnv;

// The daemon takes connections on its socket (it refuses this test as a peer, which is no
// installed program, so its socket is all there is to see).
bool daemonAccepts() {
  const auto path = platform::serviceSocketPath(kDaemonServiceName, kDaemonServiceScope);
  if (!path) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path->c_str(), sizeof address.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

class ServiceRegistrationRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "registering system services needs root";
    if (platform::services::systemdIsInit()) {
      GTEST_SKIP() << "systemd runs here: the test does not change the system's units";
    }
    // Beside the test; where the build tree lies under a directory others may write to (a
    // checkout in /tmp), in a directory of root's own under /run instead.
    root = makeInstallation(fs::path(kRoot) / "Tarn" / "tests");
    if (!platform::privileged::checkRootOwned(root + "/libexec/tarn-daemon")) {
      fs::remove_all(root);
      std::error_code ec;
      fs::create_directories(kRunBase, ec);
      fs::permissions(kRunBase,
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec,
                      ec);
      root = makeInstallation(kRunBase);
    }
    if (auto sound = platform::privileged::checkRootOwned(root + "/libexec/tarn-daemon"); !sound) {
      GTEST_SKIP() << "no root-owned tree can hold an installation: " << sound.error();
    }
    layout = platform::services::ServiceLayout::forInstallation(root);
    runner =
        std::make_shared<platform::SystemPrivilegedRunner>(platform::privilegedHelperPath(root));
  }
  void TearDown() override {
    if (root.empty()) return;
    (void)platform::runProgram({root + "/libexec/tarn-services", "stop"});
    // An agent the installation started, also when a test ended early.
    (void)platform::agentAppService(root)->unregister();
    fs::remove_all(root);
  }
  bool daemonRuns() {
    return platform::services::supervisorManager(layout)->runningPid("tarn-daemon").has_value() &&
           daemonAccepts();
  }

  platform::testing::RuntimeDirectory runtime;
  ScopedEnv logs{"TARN_AUDIT_DIR", runtime.path() + "/log"};
  std::string root;
  platform::services::ServiceLayout layout;
  std::shared_ptr<platform::PrivilegedRunner> runner;
};

TEST_F(ServiceRegistrationRootTest, TheDaemonIsRegisteredStoppedAndRegisteredAgain) {
  auto daemon = platform::systemAppService(root, platform::kDaemonServiceUnit, runner);
  EXPECT_EQ(daemon->status(), AppServiceStatus::notRegistered);
  const auto registered = daemon->registerService();
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_EQ(daemon->status(), AppServiceStatus::enabled);
  std::ifstream definition(layout.definitionPath("tarn-daemon"));
  std::string text((std::istreambuf_iterator<char>(definition)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "exec=" + root + "/libexec/tarn-daemon\n");
  EXPECT_TRUE(eventually([&] { return daemonRuns(); }, std::chrono::seconds(20)));

  ASSERT_TRUE(daemon->unregister());
  EXPECT_EQ(daemon->status(), AppServiceStatus::notRegistered);
  EXPECT_TRUE(eventually([&] { return !daemonRuns(); }, std::chrono::seconds(10)));

  ASSERT_TRUE(daemon->registerService());
  EXPECT_EQ(daemon->status(), AppServiceStatus::enabled);
  EXPECT_TRUE(eventually([&] { return daemonRuns(); }, std::chrono::seconds(20)));
}

// The filter's configuration is its service's registration: on an installation that defines the
// service (as the install script does) the filter is on, as the daemon and `tarn status` say;
// switched off and on again through the helper, it follows.
TEST_F(ServiceRegistrationRootTest, TheFilterIsEnabledWhileItsServiceIsRegistered) {
  auto filter = platform::serviceFilterManager(root, runner);
  auto loaded = filter->loadFromPreferences();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->enabled);
  EXPECT_FALSE(loaded->hasProviderConfiguration);

  fs::create_directories(layout.definitionsDir);
  std::ofstream(layout.definitionPath("tarn-network-extension"))
      << "exec=" << root << "/libexec/tarn-network-extension\n";
  loaded = filter->loadFromPreferences();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->enabled);
  EXPECT_TRUE(loaded->hasProviderConfiguration);
  EXPECT_TRUE(loaded->filterSockets);
  EXPECT_EQ(loaded->localizedDescription, "Tarn");

  platform::FilterConfiguration off = *loaded;
  off.enabled = false;
  ASSERT_TRUE(filter->saveToPreferences(off));
  EXPECT_FALSE(filter->loadFromPreferences()->enabled);
  ASSERT_TRUE(filter->saveToPreferences(*loaded));
  EXPECT_TRUE(filter->loadFromPreferences()->enabled);
}

TEST_F(ServiceRegistrationRootTest, UnknownServicesAndArgumentsAreRefused) {
  auto other = platform::systemAppService(root, "sshd", runner);
  const auto refused = other->registerService();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unknown service: sshd");
  const auto usage = runner->run({"register"});
  EXPECT_FALSE(usage);
}

TEST_F(ServiceRegistrationRootTest, OnlyARootOwnedTreeIsRegistered) {
  const std::string dir = runtime.path() + "/tree";
  fs::create_directories(dir);
  std::ofstream(dir + "/tarn-daemon") << "x";
  ::chmod(runtime.path().c_str(), 0777);
  EXPECT_FALSE(platform::privileged::checkRootOwned(dir + "/tarn-daemon"));
  ::chmod(runtime.path().c_str(), 0755);
  ::chmod((dir + "/tarn-daemon").c_str(), 0666);
  EXPECT_FALSE(platform::privileged::checkRootOwned(dir + "/tarn-daemon"));
  ::chmod((dir + "/tarn-daemon").c_str(), 0755);
  fs::create_symlink(dir + "/tarn-daemon", dir + "/link");
  EXPECT_FALSE(platform::privileged::checkRootOwned(dir + "/link"));
}

// `Tarn --register-services` from an installation: the lines of each step and the exit status,
// and the services running under the supervisor afterwards.
TEST_F(ServiceRegistrationRootTest, TheHeadlessInstallerRegistersEverything) {
  ScopedEnv config("XDG_CONFIG_HOME", runtime.path() + "/config");
  ScopedEnv display("QT_QPA_PLATFORM", "offscreen");
  ScopedEnv library("LD_LIBRARY_PATH", root + "/lib");
  // The option counts in any position; the link is read before the namespace goes.
  auto command = [&](const std::string& arguments) {
    return std::vector<std::string>{
        "/bin/sh", "-c",
        "\"$0\" " + arguments + "; s=$?; echo \"link: $(readlink /usr/local/bin/tarn)\"; exit $s",
        root + "/bin/Tarn"};
  };
  const auto run = runWithPrivateCommandDirectory(command("--register-services"));
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(
      linesOf(run.output),
      (std::vector<std::string>{
          "Daemon: registered", "TarnAgent: registered", "CLI symlink: created",
          "Network Extension: requesting activation...", "Network Extension: activated/updated",
          "Network Filter: enabled", "link: /opt/tarn/bin/tarn"}));
  EXPECT_TRUE(eventually([&] { return daemonRuns(); }, std::chrono::seconds(20)));
  EXPECT_EQ(platform::systemAppService(root, platform::kFilterServiceUnit, runner)->status(),
            AppServiceStatus::enabled);
  auto filter = platform::serviceFilterManager(root, runner)->loadFromPreferences();
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->enabled);
  EXPECT_EQ(filter->localizedDescription, "Tarn");
  EXPECT_TRUE(filter->filterSockets);
  EXPECT_FALSE(filter->filterPackets);
  auto agent = platform::agentAppService(root);
  EXPECT_EQ(agent->status(), AppServiceStatus::enabled);
  (void)agent->unregister();

  // Without its daemon the installation fails, says why, and goes on with the other steps.
  (void)platform::runProgram({root + "/libexec/tarn-services", "stop"});
  fs::remove(root + "/libexec/tarn-daemon");
  const auto failed =
      runWithPrivateCommandDirectory(command("tarn://prompt/none --register-services"));
  EXPECT_EQ(failed.status, 1) << failed.output;
  const auto lines = linesOf(failed.output);
  ASSERT_EQ(lines.size(), 7u) << failed.output;
  EXPECT_EQ(lines[0],
            "Daemon: failed - " + root + "/libexec/tarn-daemon: No such file or directory");
  EXPECT_EQ(lines[1], "TarnAgent: registered");
  EXPECT_EQ(lines[6], "link: /opt/tarn/bin/tarn");
  (void)agent->unregister();
}

// The setup page's repairs, restart and stop, run on the services of the installation; each step
// is told in the setup log, and the supervisor shows what became of the services. The daemon
// refuses this test as a peer (it is no installed program), so its health reads "not running"
// whatever the supervisor does: what the test reads of the daemon is the supervisor's state.
class SetupServicesRootTest : public ServiceRegistrationRootTest {
 protected:
  void SetUp() override {
    ServiceRegistrationRootTest::SetUp();
    if (IsSkipped()) return;
    platform::setLogSink(log);
    daemonService = platform::systemAppService(root, platform::kDaemonServiceUnit, runner);
    filterService = platform::systemAppService(root, platform::kFilterServiceUnit, runner);
    agentService = platform::agentAppService(kRoot);
    SetupModel::Dependencies deps;
    deps.mainQueue = main;
    deps.background = [this](std::function<void()> w) { threads.run(std::move(w)); };
    deps.daemon = std::make_shared<DaemonConnection>(kDaemonServiceName, std::chrono::seconds(2));
    deps.agentLink = link;
    deps.daemonService = daemonService;
    deps.agentService = agentService;
    deps.filterManager = platform::serviceFilterManager(root, runner);
    deps.extensionActivation = platform::serviceExtensionActivation(filterService);
    deps.runner = runner;
    deps.second = std::chrono::milliseconds(100);
    model = SetupModel::create(deps);
    main->run([&] {
      model->setOnStatusChange([this](bool ok) { reports.push_back(ok); });
      link->setAppState(state);
    });
  }
  void TearDown() override {
    if (model) {
      main->run([&] {
        model->stop();
        link->disconnect();
      });
      threads.join();
      main->drain();
      (void)agentService->unregister();
    }
    platform::setLogSink(nullptr);
    ServiceRegistrationRootTest::TearDown();
  }

  std::size_t reportCount() {
    return main->run([&] { return reports.size(); });
  }
  // Runs `action` on the main queue and waits until `done` holds there.
  bool runUntil(const std::function<void()>& action, const std::function<bool()>& done) {
    main->run(action);
    return eventually([&] { return main->run(done); }, std::chrono::seconds(90));
  }
  // A repair of the daemon ends with its status report (nothing else reports here: the page
  // has not appeared, so it does not poll).
  bool repairDaemon() {
    const std::size_t before = reportCount();
    return runUntil([&] { model->fixDaemon(); }, [&] { return reports.size() > before; });
  }
  // The setup log's lines that start with one of `prefixes`, in order.
  std::vector<std::string> setupLines(const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    for (const auto& r : log->records()) {
      if (r.subsystem != "xyz.quorlin.tarn" || r.category != "setup") continue;
      for (const auto& p : prefixes) {
        if (r.message.rfind(p, 0) == 0) {
          out.push_back(r.message);
          break;
        }
      }
    }
    return out;
  }
  std::optional<pid_t> daemonPid() {
    return platform::services::supervisorManager(layout)->runningPid("tarn-daemon");
  }

  ScopedEnv config{"XDG_CONFIG_HOME", runtime.path() + "/config"};
  ScopedEnv display{"QT_QPA_PLATFORM", "offscreen"};
  std::shared_ptr<platform::CapturingSink> log = std::make_shared<platform::CapturingSink>();
  std::shared_ptr<testing::SerialMainQueue> main = std::make_shared<testing::SerialMainQueue>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<NotificationHandler> link =
      NotificationHandler::create({main, kAgentAppServiceName, std::chrono::milliseconds(10)});
  std::shared_ptr<platform::AppService> daemonService, filterService, agentService;
  testing::Threads threads;
  std::shared_ptr<SetupModel> model;
  std::vector<bool> reports;
};

TEST_F(SetupServicesRootTest, RepairingTheDaemonRegistersItAndARepairOfARegisteredOneRestartsIt) {
  ASSERT_TRUE(repairDaemon());
  EXPECT_EQ(setupLines({"User clicked", "Unregistering", "Daemon", "Failed"}),
            (std::vector<std::string>{"User clicked Fix Sandbox Daemon button (status: checking)",
                                      "Daemon registered successfully"}));
  EXPECT_EQ(daemonService->status(), AppServiceStatus::enabled);
  ASSERT_TRUE(eventually([&] { return daemonRuns(); }, std::chrono::seconds(20)));
  const pid_t first = *daemonPid();
  EXPECT_EQ(main->run([&] { return model->daemonStatus(); }), DaemonStatus::cannotConnect);

  log->clear();
  ASSERT_TRUE(repairDaemon());
  EXPECT_EQ(
      setupLines({"User clicked", "Unregistering", "Daemon", "Failed"}),
      (std::vector<std::string>{"User clicked Fix Sandbox Daemon button (status: cannotConnect)",
                                "Unregistering existing daemon before re-registration",
                                "Daemon registered successfully"}));
  EXPECT_TRUE(
      eventually([&] { return daemonRuns() && daemonPid() != first; }, std::chrono::seconds(20)));
}

TEST_F(SetupServicesRootTest, RestartAndStopAllServices) {
  ASSERT_TRUE(daemonService->registerService());
  ASSERT_TRUE(eventually([&] { return daemonRuns(); }, std::chrono::seconds(20)));
  const pid_t before = *daemonPid();

  ASSERT_TRUE(runUntil([&] { model->restartServices(); }, [&] { return !model->isRestarting(); }));
  EXPECT_EQ(setupLines({"User clicked", "Restart"}),
            (std::vector<std::string>{
                "User clicked Restart Services button", "Restart: deregistering daemon",
                "Restart: deregistering agent", "Restart: replacing network extension",
                "Restart: network extension replaced successfully", "Restart: registering daemon",
                "Restart: registering agent", "Restart: complete"}));
  EXPECT_FALSE(main->run([&] { return model->isRestarting(); }));
  EXPECT_EQ(main->run([&] { return model->restartError(); }), std::nullopt);
  EXPECT_EQ(filterService->status(), AppServiceStatus::enabled);
  EXPECT_EQ(agentService->status(), AppServiceStatus::enabled);
  EXPECT_TRUE(
      eventually([&] { return daemonRuns() && daemonPid() != before; }, std::chrono::seconds(20)));
  EXPECT_TRUE(
      eventually([&] { return fs::exists(runtime.path() + "/" + kAgentAppServiceName + ".sock"); },
                 std::chrono::seconds(20)));

  log->clear();
  ASSERT_TRUE(runUntil([&] { model->stopAllServices(); }, [&] { return !model->isStopping(); }));
  EXPECT_EQ(setupLines({"User clicked", "Stop all"}),
            (std::vector<std::string>{"User clicked Stop All Services button",
                                      "Stop all: deregistering daemon",
                                      "Stop all: deregistering agent"}));
  EXPECT_FALSE(main->run([&] { return model->isStopping(); }));
  EXPECT_EQ(main->run([&] { return model->stopError(); }), std::nullopt);
  EXPECT_EQ(daemonService->status(), AppServiceStatus::notRegistered);
  EXPECT_EQ(agentService->status(), AppServiceStatus::notRegistered);
  EXPECT_TRUE(eventually([&] { return !daemonRuns(); }, std::chrono::seconds(10)));
  // The network filter is left as it is.
  EXPECT_EQ(filterService->status(), AppServiceStatus::enabled);
}

TEST(AgentRegistrationIntegrationTest, TheAgentStartsWithTheSessionAndNow) {
  platform::testing::RuntimeDirectory runtime;
  ScopedEnv config("XDG_CONFIG_HOME", runtime.path() + "/config");
  ScopedEnv display("QT_QPA_PLATFORM", "offscreen");
  auto agent = platform::agentAppService(kRoot);
  const std::string entry = runtime.path() + "/config/autostart/tarn-agent.desktop";
  const std::string socket = runtime.path() + "/" + kAgentAppServiceName + ".sock";
  EXPECT_EQ(agent->status(), AppServiceStatus::notRegistered);
  ASSERT_TRUE(agent->registerService());
  EXPECT_EQ(agent->status(), AppServiceStatus::enabled);
  std::ifstream in(entry);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Exec=" + kRoot + "/bin/tarn-agent\n"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return fs::exists(socket); }));

  ASSERT_TRUE(agent->unregister());
  EXPECT_EQ(agent->status(), AppServiceStatus::notRegistered);
  EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
}  // namespace tarn::app
