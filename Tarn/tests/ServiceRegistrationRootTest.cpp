// Registration of the services through the privileged helper and the file-backed supervisor of
// this build tree, with the real daemon; the agent's registration with the real agent.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "AppTestSupport.h"
#include "TarnShared/DaemonConnection.h"
#include "XPCTestSupport.h"
#include "registration/ServiceRegistration.h"
#include "services/ServiceManager.h"

namespace tarn::app {
namespace {

namespace fs = std::filesystem;
using platform::AppServiceStatus;
using testing::eventually;

const std::string kRoot = TARN_BUILD_ROOT;

// An installation of the services for the test: the build's programs copied into libexec/ of
// a root-owned tree beside the test (not under /tmp, which others may write to).
std::string makeInstallation() {
  const fs::path root = fs::path(kRoot) / "Tarn" / "tests" / "installation";
  fs::remove_all(root);
  fs::create_directories(root / "libexec");
  for (const char* program : {TARN_DAEMON_BINARY, TARN_SERVICES_BINARY, TARN_PRIVILEGED_BINARY}) {
    fs::copy_file(program, root / "libexec" / fs::path(program).filename());
  }
  return root.string();
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
    root = makeInstallation();
    if (auto sound = platform::privileged::checkRootOwned(root + "/libexec/tarn-daemon"); !sound) {
      GTEST_SKIP() << "the build tree cannot hold an installation: " << sound.error();
    }
    layout = platform::services::ServiceLayout::forInstallation(root);
    runner =
        std::make_shared<platform::SystemPrivilegedRunner>(platform::privilegedHelperPath(root));
  }
  void TearDown() override {
    if (root.empty()) return;
    (void)platform::runProgram({root + "/libexec/tarn-services", "stop"});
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
