/*
 * Runs real client processes against the peer check and compares the verdict it returns. The
 * fixture builds an installation tree in a temporary directory; checkClient then starts a
 * listener, launches a program that calls it, and runs verifyPeer on the connecting peer's
 * identity inside the listener's delegate. The verdict comes back through an Awaited, and a
 * capturing log sink lets tests match the logged text as well. The last two tests go round that
 * helper: one hands verifyPeer an identity built by hand, the other lets isXPCClientVerified find
 * the installation itself.
 */
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TarnShared/Identity.h"
#include "XPCTestSupport.h"
#include "xpc/XPCListener.h"

namespace tarn::testing {
namespace {

namespace fs = std::filesystem;
using K = XPCVerificationResult::Kind;
using platform::testing::Awaited;
using platform::testing::ChildProcess;
using platform::testing::RuntimeDirectory;

constexpr const char* kService = "xyz.quorlin.tarn.test.verify";

// An installed layout in a temporary directory, holding copies of a real executable.
class PeerCheckIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::path(dir_.path()) / "fixture";
    root_ = base_ / "opt-tarn";
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "libexec");
    fs::create_directories(base_ / "elsewhere");
    install(root_ / "bin" / "tarn");
    install(root_ / "libexec" / "tarn-daemon");
    install(base_ / "elsewhere" / "tarn");  // the same bytes, not the installation's file
    capture_ = std::make_shared<platform::CapturingSink>();
    platform::setLogSink(capture_);
  }
  void TearDown() override { platform::setLogSink(nullptr); }

  // Replaces the mode with exactly 0755, whatever the build output had. A group-writable copy
  // would be refused as unsigned, and the success cases would fail.
  static void install(const fs::path& path) {
    fs::copy_file(XPC_TEST_PEER, path);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }

  // Runs `program` as a client of a listener that checks it against `installation`.
  XPCVerificationResult checkClient(const fs::path& program, const Installation& installation) {
    auto listener = platform::XPCListener::forService(kService);
    // The delegate captures a copy of this while the wait below uses the original, so both must
    // refer to one shared result.
    Awaited<XPCVerificationResult> result;
    platform::Logger logger("xyz.quorlin.tarn-daemon", "daemon");
    listener->setDelegate([&, result](const std::shared_ptr<platform::XPCConnection>& c) {
      result.set(verifyPeer(c->peerIdentity(), installation, logger));
      return false;
    });
    EXPECT_TRUE(listener->resume());
    ChildProcess client({program.string(), "call", kService, "hello"});
    // The verdict is awaited before the client is reaped, because the check needs a live process
    // to inspect.
    auto got = result.wait();
    client.readLine();
    client.wait();
    listener->invalidate();
    // If no verdict arrives, the result is validationFailed with status -1, which no test here
    // expects, so the comparison in the caller fails.
    return got ? *got : XPCVerificationResult::of(K::validationFailed, -1);
  }

  // The capture is not cleared between checks, so text logged by an earlier check in the same test
  // still matches.
  bool logged(std::string_view text) { return capture_->contains("xyz.quorlin.tarn-daemon", text); }

  RuntimeDirectory dir_;
  fs::path base_;
  fs::path root_;
  std::shared_ptr<platform::CapturingSink> capture_;
};

TEST_F(PeerCheckIntegrationTest, OnlyTheInstallationsOwnExecutablesPass) {
  // The copies belong to the user running the test, so that user has to be the installation's
  // owner for the check to pass.
  const Installation installation{root_.string(), ::geteuid()};
  EXPECT_EQ(checkClient(root_ / "bin" / "tarn", installation),
            XPCVerificationResult::of(K::success));
  EXPECT_TRUE(logged("verified (team: K4WDR8PQ2Z)"));
  EXPECT_EQ(checkClient(root_ / "libexec" / "tarn-daemon", installation),
            XPCVerificationResult::of(K::success));

  // A copy run from elsewhere, and a program that is no copy at all.
  EXPECT_EQ(checkClient(base_ / "elsewhere" / "tarn", installation),
            XPCVerificationResult::of(K::teamMismatch));
  EXPECT_TRUE(logged("failed team ID requirement"));
  EXPECT_EQ(checkClient(XPC_TEST_PEER, installation), XPCVerificationResult::of(K::teamMismatch));
}

TEST_F(PeerCheckIntegrationTest, AnExecutableOthersCanChangeIsRefused) {
  const Installation installation{root_.string(), ::geteuid()};
  fs::permissions(root_ / "bin" / "tarn", fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(checkClient(root_ / "bin" / "tarn", installation),
            XPCVerificationResult::of(K::unsigned_));
  EXPECT_TRUE(logged("is unsigned"));

  // Group write goes before others write is added, taking the mode from 0775 to 0757, so the
  // second refusal can only come from the others bit.
  fs::permissions(root_ / "bin" / "tarn", fs::perms::group_write, fs::perm_options::remove);
  fs::permissions(root_ / "bin" / "tarn", fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(checkClient(root_ / "bin" / "tarn", installation),
            XPCVerificationResult::of(K::unsigned_));
}

TEST_F(PeerCheckIntegrationTest, AnExecutableOfAnotherUserIsRefused) {
  // Owned by neither root nor the installation's user: as root, hand the file to someone
  // else; otherwise name someone else as the installation's user.
  Installation installation{root_.string(), ::geteuid()};
  // Giving a file away with chown needs privilege, hence the two ways to make owner and ownerUid
  // differ: 12345 against 0 as root, or for example 1000 against 1001.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((root_ / "bin" / "tarn").c_str(), 12345, 12345), 0);
  } else {
    installation.ownerUid = ::geteuid() + 1;
  }
  EXPECT_EQ(checkClient(root_ / "bin" / "tarn", installation),
            XPCVerificationResult::of(K::unsigned_));
}

// The root is a path SetUp never creates. ENOENT is 2 on Linux, the status expected in the log
// text.
TEST_F(PeerCheckIntegrationTest, NoInstallationMeansNoRequirement) {
  EXPECT_EQ(checkClient(root_ / "bin" / "tarn", Installation{(base_ / "missing").string(), 0}),
            XPCVerificationResult::of(K::failedToCreateRequirement, ENOENT));
  EXPECT_TRUE(logged("XPC verification: Failed to create requirement (status: 2)"));
}

TEST_F(PeerCheckIntegrationTest, APeerThatIsGoneCannotBeInspected) {
  const Installation installation{root_.string(), ::geteuid()};
  platform::Logger logger("xyz.quorlin.tarn-daemon", "daemon");
  ChildProcess child({(root_ / "bin" / "tarn").string(), "serve", "never"});
  platform::PeerIdentity peer;
  peer.pid = child.pid();
  peer.uid = ::geteuid();
  peer.gid = ::getegid();
  // Opened while the child is still unreaped, so its pid cannot yet have passed to another
  // process.
  peer.pidfd = platform::shareFd(
      platform::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0))));
  ASSERT_TRUE(peer.pidfd->valid());
  EXPECT_EQ(verifyPeer(peer, installation, logger), XPCVerificationResult::of(K::success));
  ::kill(child.pid(), SIGKILL);
  // Reaping frees the pid for reuse, but the pidfd still refers to the dead child.
  child.wait();
  const auto gone = verifyPeer(peer, installation, logger);
  EXPECT_EQ(gone.kind(), K::failedToGetSecCode) << gone.text();
  EXPECT_TRUE(logged(fmt::format("Failed to get SecCode for client pid {}", child.pid())));

  // Without a pidfd nothing ties the pid to one process, and the expected status is ESRCH.
  platform::PeerIdentity unpinned = peer;
  unpinned.pidfd.reset();
  EXPECT_EQ(verifyPeer(unpinned, installation, logger),
            XPCVerificationResult::of(K::failedToGetSecCode, ESRCH));
}

TEST_F(PeerCheckIntegrationTest, TheDefaultCheckUsesThisLibrarysInstallation) {
  // The build tree has no bin/ or libexec/ beside lib/: no executable can pass.
  auto listener = platform::XPCListener::forService(kService);
  Awaited<bool> verified;
  platform::Logger logger("xyz.quorlin.tarn-daemon", "daemon");
  listener->setDelegate([&, verified](const std::shared_ptr<platform::XPCConnection>& c) {
    verified.set(isXPCClientVerified(*c, logger));
    return false;
  });
  ASSERT_TRUE(listener->resume());
  ChildProcess client({XPC_TEST_PEER, "call", kService, "x"});
  // An empty wait result is not equal to false, so a delegate that never ran fails the test
  // instead of passing as a refusal.
  EXPECT_EQ(verified.wait(), false);
  client.wait();
  listener->invalidate();
}

}  // namespace
}  // namespace tarn::testing
