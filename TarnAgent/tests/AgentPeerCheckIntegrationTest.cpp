// Each of the agent's services takes one program of the installation: the command-line
// program's service bin/tarn, the app's service bin/Tarn. Real processes, run from copies of one
// executable laid out as installed, connect to a listener that runs the check.

#include "AgentPeerCheck.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "XPCTestSupport.h"
#include "xpc/XPCListener.h"

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;
using K = XPCVerificationResult::Kind;
using platform::testing::Awaited;

// A name of the test's own, apart from the agent's real services.
constexpr const char* kService = "xyz.quorlin.tarn.test.agent-peer";

TEST(AgentPeerCheckIntegrationTest, EachServiceTakesOnlyItsOwnProgram) {
  platform::testing::RuntimeDirectory dir;
  const fs::path root = fs::path(dir.path()) / "opt-tarn";
  // "bin/tarn" and "bin/Tarn" differ only in case, so the test needs a case-sensitive file system;
  // elsewhere the second copy would fail because its target exists.
  for (const char* relative : {"bin/tarn", "bin/Tarn", "bin/tarn-agent", "libexec/tarn-daemon"}) {
    fs::create_directories((root / relative).parent_path());
    fs::copy_file(XPC_TEST_PEER, root / relative);
    // Mode 0755: others may read and run the programs, but only the owner can change them.
    fs::permissions(root / relative, fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
  }
  // The copies belong to the user running the test, so that user is given as the installation's
  // owner.
  const Installation installation{root.string(), ::geteuid()};
  const platform::Logger logger("xyz.quorlin.tarn.agent", "xpc");

  // Success needs the one program that matches the service. Belonging to the same installation is
  // not enough: the agent's and the daemon's own programs are turned away as well.
  struct Case {
    const char* program;
    AgentClient client;
    K expected;
  } cases[] = {
      {"bin/tarn", AgentClient::commandLine, K::success},
      {"bin/Tarn", AgentClient::managementApp, K::success},
      {"bin/Tarn", AgentClient::commandLine, K::teamMismatch},
      {"bin/tarn", AgentClient::managementApp, K::teamMismatch},
      {"bin/tarn-agent", AgentClient::commandLine, K::teamMismatch},
      {"libexec/tarn-daemon", AgentClient::managementApp, K::teamMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto listener = platform::XPCListener::forService(kService);
    Awaited<XPCVerificationResult> result;
    // result is captured by copy, yet the wait below sees the value set here, because copies of an
    // Awaited share their state.
    listener->setDelegate([&, result](const std::shared_ptr<platform::XPCConnection>& connection) {
      result.set(verifyAgentPeer(connection->peerIdentity(), installation, c.client, logger));
      // The verdict is already recorded, so the connection itself is declined and no call is
      // served.
      return false;
    });
    ASSERT_TRUE(listener->resume());
    platform::testing::ChildProcess peer({(root / c.program).string(), "call", kService, "hello"});
    const auto got = result.wait();
    // Takes the peer's line and then its exit before the listener goes away, so that a peer does
    // not run on into the next case.
    peer.readLine();
    peer.wait();
    listener->invalidate();
    // Asserted after the clean-up, because a failed assertion leaves the test at once.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind(), c.expected);
  }
}

}  // namespace
}  // namespace tarn::agent
