// scripts/install as a user runs it, into an installation of the test's own: the build's programs
// installed stripped under a temporary prefix, the services started, stopped (no socket left) and
// the whole installation removed again. The machine's own installation is never touched.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TarnProcess.h"
#include "TempDir.h"

namespace tarn::install {
namespace {

namespace fs = std::filesystem;
using cli::testing::ProcessResult;

// The processes that run a program of the installation (also one whose file is gone).
std::vector<std::string> programsRunningFrom(const fs::path& prefix) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    const std::string exe = fs::read_symlink(entry.path() / "exe", linkError).string();
    if (!linkError && exe.starts_with(prefix.string() + "/")) found.push_back(name + " " + exe);
  }
  return found;
}

class InstallScriptRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the install runs as root";
    if (fs::exists("/run/systemd/system")) {
      GTEST_SKIP() << "systemd is the init system: the install would register the machine's own "
                      "tarn units";
    }
    fs::permissions(dir_.path(), fs::perms(0755));
  }

  void TearDown() override {
    if (::geteuid() != 0 || !fs::exists(prefix())) return;
    // A failed step must not leave services running.
    script({"--uninstall"});
  }

  fs::path prefix() const { return dir_ / "opt"; }
  fs::path linkPrefix() const { return dir_ / "usr"; }
  fs::path runtime() const { return dir_ / "run"; }
  fs::path logs() const { return dir_ / "log"; }

  std::vector<std::string> env() const {
    return cli::testing::environmentWith({{"TARN_RUNTIME_DIR", runtime().string()},
                                          {"TARN_AUDIT_DIR", logs().string()},
                                          {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                                          {"TARN_LOG_STDERR", std::nullopt}});
  }

  ProcessResult script(std::vector<std::string> args) const {
    std::vector<std::string> argv{TARN_INSTALL_SCRIPT, "--prefix", prefix().string(),
                                  "--link-prefix", linkPrefix().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return cli::testing::runProcess(argv, env(), "", std::chrono::seconds(120));
  }

  cli::testing::TempDir dir_;
};

TEST_F(InstallScriptRootTest, InstallsStrippedStopsAndUninstallsEverything) {
  const auto installed = script({"--build-dir", TARN_BUILD_DIR});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  // From the build as it stands: no setup, no build.
  EXPECT_EQ(installed.out.find("Building tarn"), std::string::npos) << installed.out;

  EXPECT_EQ(fs::read_symlink(linkPrefix() / "bin/tarn"), prefix() / "bin/tarn");
  EXPECT_EQ(fs::read_symlink(linkPrefix() / "share/applications/tarn.desktop"),
            prefix() / "share/applications/tarn.desktop");
  EXPECT_TRUE(fs::exists(prefix() / "libexec/tarn-daemon"));
  EXPECT_TRUE(fs::exists(prefix() / "share/tarn/policies/linux-base.yml"));
  // What names the installation's programs names them under the prefix.
  for (const char* file :
       {"share/autostart/tarn-agent.desktop", "share/systemd/user/tarn-agent.service",
        "share/applications/tarn.desktop", "share/tarn/policies/linux-base.yml"}) {
    SCOPED_TRACE(file);
    std::ifstream in(prefix() / file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("/opt/tarn"), std::string::npos) << text;
    EXPECT_NE(text.find(prefix().string() + "/bin/"), std::string::npos) << text;
  }

  if (!fs::exists("/usr/bin/readelf")) {
    std::printf("[ skipped  ] stripped programs: this machine has no readelf\n");
  } else {
    int programs = 0;
    for (const char* sub : {"bin", "libexec", "lib"}) {
      for (const auto& entry : fs::directory_iterator(prefix() / sub)) {
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        const auto sections = cli::testing::runProcess(
            {"/usr/bin/readelf", "-S", "-W", entry.path().string()}, env());
        if (sections.status != 0) continue;  // not a program (a definition, a JSON file)
        ++programs;
        EXPECT_EQ(sections.out.find(".debug_info"), std::string::npos) << entry.path();
        EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << entry.path();
      }
    }
    EXPECT_GE(programs, 4);
  }

  // The services answer through the installed command.
  const auto status =
      cli::testing::runProcess({(linkPrefix() / "bin/tarn").string(), "status"}, env());
  if (status.err.find("Endpoint Security: NOT AVAILABLE") == std::string::npos) {
    EXPECT_EQ(status.status, 0) << status.err;
  }
  EXPECT_FALSE(programsRunningFrom(prefix()).empty());
  EXPECT_TRUE(fs::exists(runtime() / "xyz.quorlin.tarn-daemon.sock"));

  const auto stopped = script({"--stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_TRUE(programsRunningFrom(prefix()).empty())
      << ::testing::PrintToString(programsRunningFrom(prefix()));
  for (const auto& entry : fs::directory_iterator(runtime())) {
    EXPECT_NE(entry.path().extension(), ".sock") << entry.path() << " left behind";
  }

  // Something a user keeps beside the installation stays; a program of the installation that a
  // user still runs is stopped.
  fs::create_directories(linkPrefix() / "bin");
  std::ofstream(linkPrefix() / "bin/mine") << "mine\n";
  const auto follower =
      cli::testing::runProcess({"/bin/sh", "-c", "\"$0\" logs --follow >/dev/null 2>&1 & echo $!",
                                (prefix() / "bin/tarn").string()},
                               env());
  ASSERT_FALSE(programsRunningFrom(prefix()).empty()) << follower.err;
  const auto removed = script({"--uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(fs::exists(prefix())) << "left: " << prefix();
  EXPECT_FALSE(fs::exists(fs::symlink_status(linkPrefix() / "bin/tarn")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(linkPrefix() / "share/applications/tarn.desktop")));
  EXPECT_FALSE(fs::exists(runtime()));
  EXPECT_FALSE(fs::exists(logs()));
  EXPECT_TRUE(fs::exists(linkPrefix() / "bin/mine"));
  // The applications directory was the install's own: gone with its entry.
  EXPECT_FALSE(fs::exists(linkPrefix() / "share/applications"));
  EXPECT_NE(removed.out.find("stopped 1 running program(s)"), std::string::npos) << removed.out;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(programsRunningFrom(prefix()).empty())
      << ::testing::PrintToString(programsRunningFrom(prefix()));
}

// A prefix that holds more than the installation: the uninstall removes what it installed and
// nothing else; a prefix with no installation of ours is left alone.
TEST_F(InstallScriptRootTest, UninstallRemovesOnlyWhatTheInstallMade) {
  fs::create_directories(prefix() / "notes");
  std::ofstream(prefix() / "notes/keep.txt") << "keep\n";
  const auto notInstalled = script({"--uninstall"});
  EXPECT_EQ(notInstalled.status, 0) << notInstalled.err;
  EXPECT_NE(notInstalled.err.find("has no install manifest; not removing it"), std::string::npos)
      << notInstalled.err;
  EXPECT_TRUE(fs::exists(prefix() / "notes/keep.txt"));

  const auto installed = script({"--build-dir", TARN_BUILD_DIR});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const auto removed = script({"--uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(prefix())) {
    left.push_back(fs::relative(entry.path(), prefix()).string());
  }
  EXPECT_EQ(left, (std::vector<std::string>{"notes", "notes/keep.txt"}));
  EXPECT_TRUE(programsRunningFrom(prefix()).empty());
}

}  // namespace
}  // namespace tarn::install
