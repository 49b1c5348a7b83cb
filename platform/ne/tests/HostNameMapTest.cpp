/*
 * Checks how addresses are matched to host names over time, and how a counter is shared through a
 * memory file. The map is told the time in every call that depends on it, so the tests step
 * forward from a fixed t0 and never sleep. Answers end with their lifetime, fixed names stand
 * behind them, and the epoch moves with each change so that a holder of an earlier result can tell
 * it may be stale. The counter tests attach a second, read-only view to the file and compare both
 * sides.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>

#include "ne/HostNameMap.h"
#include "ne/SharedCounter.h"

namespace tarn::platform::ne {
namespace {

using Clock = HostNameMap::Clock;
using std::chrono::seconds;

TEST(HostNameMap, AnAnswerNamesItsAddressForItsLifetime) {
  HostNameMap map;
  const auto t0 = Clock::now();
  map.addAnswer("192.0.2.1", "api.example.test", seconds(60), t0);
  EXPECT_EQ(map.nameFor("192.0.2.1", t0), "api.example.test");
  EXPECT_EQ(map.nameFor("192.0.2.1", t0 + seconds(59)), "api.example.test");
  // The end is exclusive: the name is there at 59 s and gone at exactly 60 s.
  EXPECT_EQ(map.nameFor("192.0.2.1", t0 + seconds(60)), std::nullopt);
  EXPECT_EQ(map.nameFor("192.0.2.2", t0), std::nullopt);
}

// A lifetime of zero is raised to kShortestLifetime. Taken literally, the name would be gone
// before the connection it was looked up for is made.
TEST(HostNameMap, AZeroLifetimeLastsForTheConnectThatFollows) {
  HostNameMap map;
  const auto t0 = Clock::now();
  map.addAnswer("192.0.2.1", "short.test", seconds(0), t0);
  EXPECT_EQ(map.nameFor("192.0.2.1", t0 + seconds(4)), "short.test");
  EXPECT_EQ(map.nameFor("192.0.2.1", t0 + HostNameMap::kShortestLifetime), std::nullopt);
}

TEST(HostNameMap, TheLatestLiveAnswerWins) {
  HostNameMap map;
  const auto t0 = Clock::now();
  map.addAnswer("192.0.2.1", "first.test", seconds(300), t0);
  // This answer ends at t0 + 11 s and the first at t0 + 300 s, so at 2 s both live and the later
  // one wins, while at 20 s only the first is left.
  map.addAnswer("192.0.2.1", "second.test", seconds(10), t0 + seconds(1));
  EXPECT_EQ(map.nameFor("192.0.2.1", t0 + seconds(2)), "second.test");
  // The later answer has ended; the earlier one still stands.
  EXPECT_EQ(map.nameFor("192.0.2.1", t0 + seconds(20)), "first.test");
  // Asked again, the first name is the latest.
  map.addAnswer("192.0.2.1", "second.test", seconds(300), t0 + seconds(21));
  // Both names are live at 23 s. Adding a known name again must move it to the newest place, or
  // second.test would still win.
  map.addAnswer("192.0.2.1", "first.test", seconds(300), t0 + seconds(22));
  EXPECT_EQ(map.nameFor("192.0.2.1", t0 + seconds(23)), "first.test");
}

TEST(HostNameMap, OneAddressInItsForms) {
  HostNameMap map;
  const auto t0 = Clock::now();
  map.addAnswer("192.0.2.1", "v4.test", seconds(60), t0);
  map.addAnswer("2001:DB8:0:0::1", "v6.test", seconds(60), t0);
  // The IPv4-mapped form counts as the IPv4 address itself, and IPv6 text is compared by value,
  // whatever its case or zero groups.
  EXPECT_EQ(map.nameFor("::ffff:192.0.2.1", t0), "v4.test");
  EXPECT_EQ(map.nameFor("2001:db8::1", t0), "v6.test");
  EXPECT_EQ(map.nameFor("not an address", t0), std::nullopt);
  map.addAnswer("not an address", "x.test", seconds(60), t0);
  // The text that is no address was not stored, which leaves one IPv4 and one IPv6 entry.
  EXPECT_EQ(map.addressCount(), 2u);
}

TEST(HostNameMap, FixedNamesStandBehindAnswers) {
  HostNameMap map;
  const auto t0 = Clock::now();
  map.setStaticNames({{"127.0.0.1", "localhost"}, {"192.0.2.1", "fixed.test"}});
  EXPECT_EQ(map.nameFor("127.0.0.1", t0), "localhost");
  map.addAnswer("192.0.2.1", "answered.test", seconds(60), t0);
  EXPECT_EQ(map.nameFor("192.0.2.1", t0), "answered.test");
  EXPECT_EQ(map.nameFor("192.0.2.1", t0 + seconds(61)), "fixed.test");
  // The call replaces the whole set, so an empty one clears the fixed names.
  map.setStaticNames({});
  EXPECT_EQ(map.nameFor("127.0.0.1", t0), std::nullopt);
}

TEST(HostNameMap, StaysWithinItsBounds) {
  HostNameMap map;
  const auto t0 = Clock::now();
  // Three names more than fit are added. The last has the number kMaxNamesPerAddress + 2 and must
  // be found, so the older ones gave way.
  for (std::size_t i = 0; i < HostNameMap::kMaxNamesPerAddress + 3; ++i) {
    map.addAnswer("192.0.2.1", "n" + std::to_string(i) + ".test", seconds(60), t0);
  }
  EXPECT_EQ(map.nameFor("192.0.2.1", t0),
            "n" + std::to_string(HostNameMap::kMaxNamesPerAddress + 2) + ".test");

  // A flood of answers for distinct addresses: the ones that end soonest make room.
  for (std::uint32_t i = 0; i < HostNameMap::kMaxAddresses + 10; ++i) {
    const std::string address = "10." + std::to_string(i >> 16 & 0xFF) + "." +
                                std::to_string(i >> 8 & 0xFF) + "." + std::to_string(i & 0xFF);
    map.addAnswer(address, "flood.test", seconds(100 + i), t0);
  }
  EXPECT_EQ(map.addressCount(), HostNameMap::kMaxAddresses);
  EXPECT_EQ(map.nameFor("10.1.0.9", t0), "flood.test");
}

TEST(HostNameMap, TheEpochMovesWithWhatFindMaySay) {
  HostNameMap map;
  const auto t0 = Clock::now();
  std::uint64_t epoch = 0;
  // The epoch is handed out even when no name is found, so that "no name" can be kept and checked
  // for staleness as well.
  EXPECT_EQ(map.find("192.0.2.1", t0, &epoch), std::nullopt);
  EXPECT_EQ(epoch, map.epoch());
  // Each change moves it: an answer, fixed names, answers about to be taken in.
  const std::vector<std::function<void()>> changes = {
      [&] { map.addAnswer("192.0.2.1", "a.test", seconds(60), t0); },
      [&] {
        // This is another address than the answered one, so the lookups below can tell an answer's
        // expiry from a fixed name's.
        map.setStaticNames({{"192.0.2.9", "fixed.test"}});
      },
      [&] { map.answersComing(); },
  };
  for (const auto& change : changes) {
    const std::uint64_t before = map.epoch();
    change();
    EXPECT_GT(map.epoch(), before);
  }
  // A lookup moves nothing, and tells when its answer ends; a fixed name never does.
  const std::uint64_t still = map.epoch();
  const auto found = map.find("192.0.2.1", t0, &epoch);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->expiry, t0 + seconds(60));
  EXPECT_EQ(epoch, still);
  EXPECT_EQ(map.find("192.0.2.9", t0)->expiry, Clock::time_point::max());
  EXPECT_EQ(map.epoch(), still);
}

TEST(SharedCounter, AnotherMappingSeesItMoveAndCannotMoveIt) {
  SharedCounter counter;
  const UniqueFd file = counter.file();
  ASSERT_TRUE(file.valid()) << "memory files are needed here";
  auto view = SharedCounterView::attach(file.get());
  ASSERT_TRUE(view.has_value());
  // Equality is checked before and after the moves, since the counter's starting value is not
  // assumed.
  EXPECT_EQ(view->value(), counter.value());
  counter.advance();
  counter.advance();
  EXPECT_EQ(view->value(), counter.value());
  // What a reader receives is read-only.
  EXPECT_EQ(::fcntl(file.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
}

TEST(SharedCounter, OnlyASealedMemoryFileIsAttached) {
  // Made without MFD_ALLOW_SEALING, this file can take no seals. A file that shrinks under a
  // mapping makes reads past its end raise SIGBUS, so attach insists on the seals.
  const UniqueFd unsealed(::memfd_create("unsealed", MFD_CLOEXEC));
  // With a page of content, the file cannot be refused merely for being empty.
  ASSERT_EQ(::ftruncate(unsealed.get(), 4096), 0);
  const UniqueFd plain(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(SharedCounterView::attach(unsealed.get()).has_value()) << "it could shrink";
  EXPECT_FALSE(SharedCounterView::attach(plain.get()).has_value());
  EXPECT_FALSE(SharedCounterView::attach(-1).has_value());
}

}  // namespace
}  // namespace tarn::platform::ne
