// Flows from the event source's end to the filter's end over a real socket.

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "XPCTestSupport.h"
#include "ne/FlowDelivery.h"
#include "ne/HostNameMap.h"

namespace tarn::platform::ne {
namespace {

using Outcome = FlowClient::Outcome;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Both ends must use the same name, for it is how a client finds its listener. Each listener in
// these tests takes it in turn.
constexpr const char* kService = "xyz.quorlin.tarn.test.flows";

// The port is the only part that varies, and the filter ends below choose their verdict from it
// alone: 80 is allowed, any other port is dropped.
NEFilterSocketFlow flowTo(std::uint16_t port) {
  NEFilterSocketFlow flow;
  flow.remoteFlowEndpoint = NWHostEndpoint{NWHostEndpoint::HostKind::ipv4, "127.0.0.1", port};
  flow.sourceAppAuditToken = std::vector<std::uint8_t>(32, 1);
  flow.direction = NETrafficDirectionOutbound;
  return flow;
}

// The deadline is counted from each call, so a slow first submit takes nothing from the time of
// the next one.
auto soon() { return steady_clock::now() + milliseconds(2000); }

class FlowDeliveryIntegrationTest : public ::testing::Test {
 protected:
  // A filter end that allows port 80, drops the rest and sleeps on port 9.
  std::unique_ptr<FlowListener> listen(FlowListener::PeerCheck check = acceptAll) {
    // The handler holds the fixture's this, so a listener must not outlive the fixture. The tests
    // keep theirs in a local, which goes first.
    auto listener = std::make_unique<FlowListener>(
        kService, std::move(check),
        [this](NEFilterSocketFlow& flow) {
          seen_++;
          const auto& host = std::get<NWHostEndpoint>(*flow.remoteFlowEndpoint);
          // Half a second lies between the two deadlines in use: past the 100 ms of the
          // late-verdict test, well inside the 2000 ms of soon().
          if (host.port == 9) std::this_thread::sleep_for(milliseconds(500));
          return host.port == 80 ? NEFilterNewFlowVerdict::allowVerdict()
                                 : NEFilterNewFlowVerdict::dropVerdict();
        },
        Logger("xyz.quorlin.tarn.network-extension", "test"));
    EXPECT_TRUE(listener->resume());
    return listener;
  }
  static bool acceptAll(const XPCConnection&) { return true; }

  platform::testing::RuntimeDirectory dir_;
  // Atomic, so that the handler may count on another thread than the one that checks it.
  std::atomic<int> seen_{0};
};

// Two submits must give a count of two: neither was answered without asking the handler. Client
// and listener share one process here, so the pid reported for the filter is the test's own.
TEST_F(FlowDeliveryIntegrationTest, TheFiltersVerdictComesBack) {
  auto listener = listen();
  FlowClient client(kService);
  EXPECT_EQ(client.submit(flowTo(80), soon()).outcome, Outcome::allowed);
  EXPECT_EQ(client.submit(flowTo(81), soon()).outcome, Outcome::dropped);
  EXPECT_EQ(seen_, 2);
  EXPECT_EQ(client.submit(flowTo(80), soon()).filterPid, ::getpid()) << "who gave the verdict";
}

TEST_F(FlowDeliveryIntegrationTest, NoFilterMeansUnreachableAtOnce) {
  FlowClient client(kService);
  const auto start = steady_clock::now();
  EXPECT_EQ(client.submit(flowTo(80), soon()).outcome, Outcome::unreachable);
  // The deadline was 2000 ms away, so an answer within 1000 ms shows that the client did not
  // simply wait it out.
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
}

// To the client a refusal looks the same as no filter at all, and the count of zero shows that the
// flow never got to the handler.
TEST_F(FlowDeliveryIntegrationTest, ARefusedPeerGetsNoVerdict) {
  auto listener = listen([](const XPCConnection&) { return false; });
  FlowClient client(kService);
  EXPECT_EQ(client.submit(flowTo(80), soon()).outcome, Outcome::unreachable);
  EXPECT_EQ(seen_, 0);
}

TEST_F(FlowDeliveryIntegrationTest, ALateVerdictIsATimeOut) {
  auto listener = listen();
  FlowClient client(kService);
  // The client gives up after 100 ms while the handler sleeps on for about 400 ms more. The next
  // submit has 2000 ms, which covers that rest even if it must wait for the handler.
  EXPECT_EQ(client.submit(flowTo(9), steady_clock::now() + milliseconds(100)).outcome,
            Outcome::timedOut);
  // The connection stays usable once the slow flow is done.
  EXPECT_EQ(client.submit(flowTo(80), soon()).outcome, Outcome::allowed);
}

TEST_F(FlowDeliveryIntegrationTest, AFilterThatComesBackIsReachedAgain) {
  FlowClient client(kService);
  {
    auto listener = listen();
    EXPECT_EQ(client.submit(flowTo(80), soon()).outcome, Outcome::allowed);
    // From here until listen() is called again nobody serves the name, so the same client must
    // first report unreachable and then find the new listener by itself.
    listener->invalidate();
  }
  EXPECT_EQ(client.submit(flowTo(80), soon()).outcome, Outcome::unreachable);
  auto again = listen();
  EXPECT_EQ(client.submit(flowTo(80), soon()).outcome, Outcome::allowed);
}

// A filter end whose allows on port 80 may be reused under a names' watch the test moves.
class ReusedVerdictIntegrationTest : public FlowDeliveryIntegrationTest {
 protected:
  std::unique_ptr<FlowListener> listenWithWatch() {
    auto listener = std::make_unique<FlowListener>(
        kService, acceptAll,
        [this](NEFilterSocketFlow& flow) {
          const auto& host = std::get<NWHostEndpoint>(*flow.remoteFlowEndpoint);
          if (host.port != 80) return NEFilterNewFlowVerdict::dropVerdict();
          auto verdict = NEFilterNewFlowVerdict::allowVerdict();
          // The epoch sent is the one the names have at the verdict; any later change to them
          // makes the two differ.
          verdict.reuse = NEFilterNewFlowVerdict::Reuse{"api.example.test", names_.epoch(),
                                                        steady_clock::now() + milliseconds(500)};
          return verdict;
        },
        Logger("xyz.quorlin.tarn.network-extension", "test"),
        [this] {
          // UniqueFd closes what it holds, so the watch gets a duplicate and queue_ stays the
          // fixture's. Both descriptors refer to one eventfd, so a write through queue_ shows in
          // the watch.
          return std::optional<HostNames::Watch>(
              HostNames::Watch{names_.epochFile(), UniqueFd(::dup(queue_.get()))});
        });
    EXPECT_TRUE(listener->resume());
    return listener;
  }

  HostNameMap names_;
  // An eventfd is readable while its count is above zero, which lets it play a queue with answers
  // waiting. Being non-blocking, a read at zero fails instead of hanging the test.
  UniqueFd queue_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

TEST_F(ReusedVerdictIntegrationTest, AnAllowStandsUntilItsNamesMove) {
  auto listener = listenWithWatch();
  FlowClient client(kService);
  const auto verdict = client.submit(flowTo(80), soon());
  ASSERT_EQ(verdict.outcome, Outcome::allowed);
  ASSERT_TRUE(verdict.reuse.has_value());
  EXPECT_EQ(verdict.reuse->reportedHost, "api.example.test");
  EXPECT_GT(verdict.reuse->until, steady_clock::now());
  const std::uint64_t epoch = verdict.reuse->namesEpoch;
  EXPECT_TRUE(client.stillStands(verdict.watch, epoch));
  EXPECT_FALSE(client.stillStands(verdict.watch + 1, epoch)) << "another watch";
  EXPECT_FALSE(client.submit(flowTo(81), soon()).reuse.has_value()) << "a drop is never reused";

  // An answer waiting in the capture's queue, then taken in.
  const std::uint64_t one = 1;
  // An eventfd moves its count in units of 8 bytes. The epoch has not moved yet, but a waiting
  // answer might change the names, so the verdict must not be reused now.
  ASSERT_EQ(::write(queue_.get(), &one, sizeof one), 8);
  EXPECT_FALSE(client.stillStands(verdict.watch, epoch));
  std::uint64_t taken = 0;
  // The read sets the count back to zero. With nothing waiting and the epoch as it was, the same
  // verdict stands again.
  ASSERT_EQ(::read(queue_.get(), &taken, sizeof taken), 8);
  EXPECT_TRUE(client.stillStands(verdict.watch, epoch));
  // The new answer gives another name, yet the verdict falls: the epoch belongs to the whole map
  // and tells only that something changed.
  names_.addAnswer("127.0.0.1", "elsewhere.test", std::chrono::seconds(60), steady_clock::now());
  EXPECT_FALSE(client.stillStands(verdict.watch, epoch));
}

// listen() hands the listener no watch source and its allow names no reuse, so the client has
// nothing to keep.
TEST_F(ReusedVerdictIntegrationTest, AFilterWithoutAWatchGivesNothingToReuse) {
  auto listener = listen();
  FlowClient client(kService);
  const auto verdict = client.submit(flowTo(80), soon());
  EXPECT_EQ(verdict.outcome, Outcome::allowed);
  EXPECT_FALSE(verdict.reuse.has_value());
}

}  // namespace
}  // namespace tarn::platform::ne
