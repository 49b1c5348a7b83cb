#include <gtest/gtest.h>

#include "ne/HostNameMap.h"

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
  EXPECT_EQ(map.nameFor("192.0.2.1", t0 + seconds(60)), std::nullopt);
  EXPECT_EQ(map.nameFor("192.0.2.2", t0), std::nullopt);
}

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
  map.addAnswer("192.0.2.1", "second.test", seconds(10), t0 + seconds(1));
  EXPECT_EQ(map.nameFor("192.0.2.1", t0 + seconds(2)), "second.test");
  // The later answer has ended; the earlier one still stands.
  EXPECT_EQ(map.nameFor("192.0.2.1", t0 + seconds(20)), "first.test");
  // Asked again, the first name is the latest.
  map.addAnswer("192.0.2.1", "second.test", seconds(300), t0 + seconds(21));
  map.addAnswer("192.0.2.1", "first.test", seconds(300), t0 + seconds(22));
  EXPECT_EQ(map.nameFor("192.0.2.1", t0 + seconds(23)), "first.test");
}

TEST(HostNameMap, OneAddressInItsForms) {
  HostNameMap map;
  const auto t0 = Clock::now();
  map.addAnswer("192.0.2.1", "v4.test", seconds(60), t0);
  map.addAnswer("2001:DB8:0:0::1", "v6.test", seconds(60), t0);
  EXPECT_EQ(map.nameFor("::ffff:192.0.2.1", t0), "v4.test");
  EXPECT_EQ(map.nameFor("2001:db8::1", t0), "v6.test");
  EXPECT_EQ(map.nameFor("not an address", t0), std::nullopt);
  map.addAnswer("not an address", "x.test", seconds(60), t0);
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
  map.setStaticNames({});
  EXPECT_EQ(map.nameFor("127.0.0.1", t0), std::nullopt);
}

TEST(HostNameMap, StaysWithinItsBounds) {
  HostNameMap map;
  const auto t0 = Clock::now();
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

}  // namespace
}  // namespace tarn::platform::ne
