// The filter's executable, installed in a temporary installation: its bundle information names
// its services, only the installation's root daemon may drive it, and it ends when asked to.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ChildProcess.h"
#include "DaemonPeerCheck.h"
#include "XPCTestSupport.h"

namespace tarn::netext {
namespace {

namespace fs = std::filesystem;
using platform::testing::ChildProcess;

constexpr const char* kBuild = "77";

class ExtensionProcessRootTest : public ::testing::Test {
 protected:
  // Lays out bin, lib and libexec under a temporary root. GTEST_SKIP returns from here at once, so
  // without root nothing is installed and the test body does not run.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the filter runs as root";
    root_ = fs::path(dir_.path()) / "opt-tarn";
    for (const char* d : {"bin", "lib", "libexec"}) fs::create_directories(root_ / d);
    install(TARN_SHARED_LIBRARY, root_ / "lib" / TARN_SHARED_SONAME);
    install(NETWORK_EXTENSION_BINARY, root_ / "libexec" / "tarn-network-extension");
    // The same client binary is installed as tarn-daemon and as tarn, so when the filter treats
    // the two differently, the cause is where the executable lies and not what it contains.
    install(NE_TEST_CLIENT, root_ / "libexec" / "tarn-daemon");
    install(NE_TEST_CLIENT, root_ / "bin" / "tarn");
    // The pieces join to a CFBundleVersion of "77" and a service name ending in ".77". The stream
    // is a temporary, so the file is flushed and closed at the end of this statement, before a
    // filter can read it.
    std::ofstream(root_ / "libexec" / "tarn-network-extension.info.json")
        << R"({"CFBundleVersion": ")" << kBuild
        << R"(", "NetworkExtension": {"NEMachServiceName": ")" << service() << R"("}})";
    // The sockets' directory must be reachable for the other user of these tests.
    ::chmod(dir_.path().c_str(), 0755);
  }

  // Read and execute permission for others lets the "nobody" run of the daemon's file start at
  // all.
  static void install(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  }
  static std::string service() {
    return std::string("group.xyz.quorlin.tarn.TarnNetworkExtension.") + kBuild;
  }
  static std::string flowService() {
    return std::string("xyz.quorlin.tarn.TarnNetworkExtension.flows.") + kBuild;
  }

  // Starts the filter and waits until both of its services listen.
  std::unique_ptr<ChildProcess> startFilter() {
    auto filter = std::make_unique<ChildProcess>(
        std::vector<std::string>{(root_ / "libexec" / "tarn-network-extension").string()});
    // Waits at most 500 times 10 ms, about five seconds, for both socket files. On a timeout the
    // failure is recorded but the filter is still returned, so the caller's own checks run on.
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(fs::path(dir_.path()) / (service() + ".sock")) &&
          fs::exists(fs::path(dir_.path()) / (flowService() + ".sock"))) {
        return filter;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the filter's services did not come up";
    return filter;
  }

  // Returns the first line the client prints, then waits for the client to end, so successive
  // calls do not overlap.
  std::string run(const fs::path& program, std::vector<std::string> args,
                  const std::string& asUser = "") {
    std::vector<std::string> argv;
    if (!asUser.empty())
      argv = {"/usr/bin/setpriv", "--reuid=" + asUser, "--regid=" + asUser, "--clear-groups"};
    argv.push_back(program.string());
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess client(argv);
    std::string line = client.readLine();
    client.wait();
    return line;
  }

  platform::testing::RuntimeDirectory dir_;
  fs::path root_;
};

TEST_F(ExtensionProcessRootTest, OnlyTheRootDaemonDrivesIt) {
  auto filter = startFilter();
  const auto daemon = root_ / "libexec" / "tarn-daemon";
  EXPECT_EQ(run(daemon, {service(), "ping"}), "true");
  EXPECT_EQ(run(daemon, {service(), "build"}), kBuild);
  EXPECT_EQ(run(daemon, {flowService(), "flow", std::to_string(::getpid())}), "allowed")
      << "a process of no session passes";

  // Another executable of the installation, and a copy of the daemon outside it.
  EXPECT_NE(run(root_ / "bin" / "tarn", {service(), "ping"}), "true");
  EXPECT_EQ(run(root_ / "bin" / "tarn", {flowService(), "flow", "1"}),
            "the network filter is unreachable");
  EXPECT_NE(run(NE_TEST_CLIENT, {service(), "ping"}), "true");

  // The reply has to reach the client before the filter goes, and the filter then has to end with
  // status 0.
  EXPECT_EQ(run(daemon, {service(), "shutdown"}), "true");
  EXPECT_EQ(filter->wait(), 0);
}

TEST_F(ExtensionProcessRootTest, TheDaemonsExecutableMustRunAsRoot) {
  const Installation installation{root_.string(), 0};
  const platform::Logger log("xyz.quorlin.tarn.network-extension", "filter");
  // The empty name keeps the test's own user, which is root because SetUp skips otherwise;
  // "nobody" goes through setpriv.
  for (const std::string user : {"", "nobody"}) {
    std::vector<std::string> argv;
    if (!user.empty())
      argv = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups"};
    argv.push_back((root_ / "libexec" / "tarn-daemon").string());
    argv.push_back("wait");
    ChildProcess waiting(argv);
    // setpriv execs the client in place: wait until the pid runs the daemon's file.
    for (int i = 0; i < 200; ++i) {
      // An error from either call leaves the comparison false, so a link that cannot be read yet
      // just means another round, up to 200 rounds or about two seconds.
      std::error_code ec;
      if (fs::equivalent(fs::read_symlink("/proc/" + std::to_string(waiting.pid()) + "/exe", ec),
                         root_ / "libexec" / "tarn-daemon", ec)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The peer is filled in by hand instead of coming from a connection: the pid and pidfd of the
    // waiting client, and the uid it was started with, 65534 being the usual id of nobody.
    platform::PeerIdentity peer;
    peer.pid = waiting.pid();
    peer.uid = user.empty() ? 0 : 65534;
    peer.pidfd = platform::shareFd(
        platform::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, waiting.pid(), 0))));
    const auto result = verifyDaemonPeer(peer, installation, log);
    // Both rounds run the same installed file, so the user is what decides: success for root,
    // refusal for nobody.
    EXPECT_EQ(result.kind() == XPCVerificationResult::Kind::success, user.empty()) << user;
    // Closing its input lets the waiting client finish, so that the wait below returns.
    waiting.closeInput();
    waiting.wait();
  }
}

TEST_F(ExtensionProcessRootTest, ASignalStopsTheFilter) {
  auto filter = startFilter();
  // An answered ping shows that the service is up, so the signal meets a filter at work and not
  // one still starting.
  ASSERT_EQ(run(root_ / "libexec" / "tarn-daemon", {service(), "ping"}), "true");
  ::kill(filter->pid(), SIGTERM);
  // Status 0 means the filter handled SIGTERM and left through its normal exit; the flow socket's
  // file must be gone as well.
  EXPECT_EQ(filter->wait(), 0);
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / (flowService() + ".sock")));
}

}  // namespace
}  // namespace tarn::netext
