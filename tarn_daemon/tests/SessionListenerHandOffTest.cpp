#include "SessionListenerHandOff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "TrackerTestSupport.h"

namespace tarn::daemon {
namespace {

using nlohmann::json;
namespace es = platform::es;

using Caller = testing::FakeCaller;

// Takes every listener, or refuses with the text it is given.
class RecordingSink final : public es::SessionListenerSink {
 public:
  tl::expected<std::uint64_t, std::string> addSessionListener(
      platform::UniqueFd listener, const es::SessionListenerOrigin& origin) override {
    if (refusal) return tl::unexpected(*refusal);
    taken.push_back(origin);
    fds.push_back(std::move(listener));
    return 100 + taken.size();
  }
  void setTreeEmptyHandler(std::function<void(std::uint64_t)>) override {}
  std::optional<std::string> refusal;
  std::vector<es::SessionListenerOrigin> taken;
  std::vector<platform::UniqueFd> fds;
};

platform::UniqueFd someFd() {
  return platform::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

class SessionListenerHandOffTest : public ::testing::Test {
 protected:
  static constexpr pid_t kOwner = 3000;
  static constexpr uid_t kOwnerUid = 1000;

  void SetUp() override { tracker.registerSession("S1", nullptr, kOwner, kOwner, std::nullopt); }

  void advance(double seconds) {
    elapsed +=
        std::chrono::duration_cast<TrackerClock::duration>(std::chrono::duration<double>(seconds));
  }

  platform::Logger log{"xyz.quorlin.tarn-daemon", "daemon"};
  testing::CapturedLog captured;
  TrackerClock::time_point start = TrackerClock::now();
  TrackerClock::duration elapsed{};
  ProcessTracker tracker{log, nullptr, [this] { return start + elapsed; }};
  RecordingSink sink;
  SessionListenerHandOff handOff{tracker, sink, log};
  Caller owner{kOwner, kOwnerUid};
};

TEST_F(SessionListenerHandOffTest, TheOwnerHandsOverBeforeTheSessionStarts) {
  ASSERT_TRUE(handOff.handOff(owner, "S1", 3001, someFd()));
  ASSERT_EQ(sink.taken.size(), 1u);
  EXPECT_EQ(sink.taken[0].ownerUid, kOwnerUid);
  EXPECT_EQ(sink.taken[0].launcher, kOwner);
  EXPECT_EQ(sink.taken[0].root, 3001);
  EXPECT_TRUE(sink.fds[0].valid());
  EXPECT_TRUE(captured.find("Session S1 supervised: listener of PID 3001 from owner PID 3000"));
  // Every call on the listener is the session's, whatever the tracker knows of its process.
  const es::FakeProcess stranger{.pid = 7000, .ppid = 1};
  EXPECT_EQ(tracker.sessionForCall({stranger.token()}, 1, 101), "S1");
  EXPECT_EQ(tracker.getSessionByPid(7000), "S1");
  EXPECT_EQ(tracker.sessionForCall({stranger.token()}, 1, 102), std::nullopt);
  // Once only.
  const auto again = handOff.handOff(owner, "S1", 3001, someFd());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "The session has already started");
}

// A hand-off that comes after the activation window fails, and the session goes: its command
// never runs, supervised or not.
TEST_F(SessionListenerHandOffTest, ALateHandOffEndsTheSession) {
  advance(10.5);
  const auto late = handOff.handOff(owner, "S1", 3001, someFd());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "The session was not started within 10 s of its registration");
  EXPECT_TRUE(sink.taken.empty());
  EXPECT_EQ(tracker.sessionCount(), 0u);
  EXPECT_EQ(tracker.ownerPid("S1"), std::nullopt);

  // At 10 s exactly it is still in time.
  ASSERT_TRUE(tracker.registerSession("S2", nullptr, kOwner, kOwner, std::nullopt));
  advance(10.0);
  EXPECT_TRUE(handOff.handOff(owner, "S2", 3001, someFd()));

  // Removed by the daemon's sweep before the hand-off came: the same answer.
  ASSERT_TRUE(tracker.registerSession("S3", nullptr, kOwner, kOwner, std::nullopt));
  advance(10.5);
  tracker.expireUnstarted();
  const auto swept = handOff.handOff(owner, "S3", 3001, someFd());
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error(), "The session was not started within 10 s of its registration");
}

TEST_F(SessionListenerHandOffTest, RefusalsNameTheirReason) {
  // The session's first process runs: it has started.
  tracker.registerSession("S2", nullptr, kOwner + 10, kOwner + 10, std::nullopt);
  const es::FakeProcess root{.pid = kOwner + 10, .ppid = 1};
  const es::FakeProcess child{.pid = kOwner + 11, .ppid = kOwner + 10};
  tracker.handleFork({root.token()}, {child.token()});
  const Caller ownerOfS2{kOwner + 10, kOwnerUid};

  struct Row {
    const char* name;
    const ClientConnection& caller;
    std::string session;
    bool withListener;
    std::string error;
  };
  const Caller stranger{kOwner + 99, kOwnerUid};
  const Row rows[] = {
      {"bad session id", owner, "../S1", true, "Invalid session id"},
      {"unknown session", owner, "NOPE", true, "Session not found"},
      {"not the owner", stranger, "S1", true,
       "Only the session's owner may hand over its listener"},
      {"no descriptor", owner, "S1", false, "No session listener was passed"},
      {"already started", ownerOfS2, "S2", true, "The session has already started"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = handOff.handOff(row.caller, row.session, 4000,
                                  row.withListener ? someFd() : platform::UniqueFd());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.error);
  }
  EXPECT_TRUE(sink.taken.empty());

  sink.refusal = "the session's first process is not the launcher's child";
  auto refused = handOff.handOff(owner, "S1", 4000, someFd());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Session listener refused: the session's first process is not the launcher's child");
  EXPECT_TRUE(captured.find("Session listener refused from PID 3000"));
}

TEST_F(SessionListenerHandOffTest, TheProtocolEntryChecksItsArguments) {
  const auto caller = std::make_shared<Caller>(kOwner, kOwnerUid);
  struct Row {
    const char* name;
    json args;
    bool withListener;
    std::optional<json> reply;  // nullopt: the call fails
  };
  const Row rows[] = {
      {"no arguments", json::array(), true, std::nullopt},
      {"pid as text", {"S1", "3001"}, true, std::nullopt},
      {"pid zero", {"S1", 0}, true, std::nullopt},
      {"pid too large", {"S1", 1ll << 40}, true, std::nullopt},
      {"no descriptor",
       {"S1", 3001},
       false,
       json::array({false, "No session listener was passed"})},
      {"a read floor asked for as text", {"S1", 3001, "yes"}, true, std::nullopt},
      {"accepted", {"S1", 3001}, true, json::array({true, nullptr})},
      // A session without a policy has no read floor to give.
      {"a read floor asked for", {"S2", 3001, true}, true, json::array({true, nullptr, false})},
  };
  // Each session is handed over once.
  ASSERT_TRUE(tracker.registerSession("S2", nullptr, kOwner + 1, kOwner, std::nullopt));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<platform::UniqueFd> fds;
    if (row.withListener) fds.push_back(someFd());
    const auto reply = serveSessionListenerHandOff(handOff, caller, row.args, fds);
    if (!row.reply) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(),
                std::string("Invalid arguments for ") + kHandOffSessionListenerSelector);
    } else {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->values, *row.reply);
      EXPECT_TRUE(reply->fds.empty());
    }
  }
  EXPECT_EQ(sink.taken.size(), 2u);
  EXPECT_TRUE(sink.taken[1].readFloor.empty());

  std::vector<platform::UniqueFd> fds;
  fds.push_back(someFd());
  const auto orphan = serveSessionListenerHandOff(handOff, nullptr, json{"S1", 3001}, fds);
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->values, json::array({false, "Internal error: no XPC connection"}));
}

}  // namespace
}  // namespace tarn::daemon
