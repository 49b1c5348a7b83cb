// Which captured DNS answers name addresses: only a configured name server's answer to a query
// seen leaving for it, and none made on this host in a server's name.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>

#include "DnsTestSupport.h"
#include "XPCTestSupport.h"
#include "ne/DnsAnswerCapture.h"

namespace tarn::platform::ne {
namespace {

using testing::dnsQuery;
using testing::DnsRecord;
using testing::dnsResponse;
using Way = DnsAnswerCapture::PacketWay;

// An IPv4 UDP packet from its IP header on.
std::vector<std::uint8_t> udp(const std::string& from, std::uint16_t fromPort,
                              const std::string& to, std::uint16_t toPort,
                              const std::vector<std::uint8_t>& payload) {
  // 20 bytes of IPv4 header and 8 of UDP header, zeroed, so that fields not set below, the
  // checksums among them, stay zero.
  std::vector<std::uint8_t> packet(28);
  // Version 4 in the high half, and a header length of five 32-bit words, 20 bytes, in the low
  // half.
  packet[0] = 0x45;
  // Lengths go out high byte first. A query for "a.test" is 24 bytes, so the total is 52 (bytes 0
  // and 52) and the UDP length below is 32.
  const auto total = static_cast<std::uint16_t>(packet.size() + payload.size());
  packet[2] = static_cast<std::uint8_t>(total >> 8);
  packet[3] = static_cast<std::uint8_t>(total);
  // A time to live of 64, then protocol 17, which is UDP.
  packet[8] = 64;
  packet[9] = 17;
  inet_pton(AF_INET, from.c_str(), packet.data() + 12);
  inet_pton(AF_INET, to.c_str(), packet.data() + 16);
  const auto length = static_cast<std::uint16_t>(8 + payload.size());
  const std::uint8_t header[] = {
      static_cast<std::uint8_t>(fromPort >> 8), static_cast<std::uint8_t>(fromPort),
      static_cast<std::uint8_t>(toPort >> 8),   static_cast<std::uint8_t>(toPort),
      static_cast<std::uint8_t>(length >> 8),   static_cast<std::uint8_t>(length)};
  // Fills the first six of the eight UDP header bytes; the two left at zero mean "no checksum" in
  // UDP over IPv4.
  std::copy(std::begin(header), std::end(header), packet.begin() + 20);
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// Feeds hand-made packets to a capture and looks the result up in the map it was given, with no
// socket involved.
class DnsAnswerCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The members are constructed before this runs, so `servers_` can find these two servers only
    // by reading the file after its own construction.
    std::ofstream(dir_.path() + "/resolv.conf") << "nameserver 10.0.0.53\nnameserver 127.0.0.53\n";
  }

  // Looks up at the present time; the answers in the test live 300 seconds, so they do not run out
  // while it runs.
  std::optional<std::string> nameFor(const std::string& address) {
    return map_.nameFor(address, HostNameMap::Clock::now());
  }

  platform::testing::RuntimeDirectory dir_;
  HostNameMap map_;
  NameServers servers_{{dir_.path() + "/resolv.conf", dir_.path() + "/none"}};
  // Declared after the map and the servers because it is constructed from both.
  DnsAnswerCapture capture_{map_, servers_, Logger("xyz.quorlin.tarn.network-extension", "test")};
};

// The cases share one capture and one map, so each has its own id, name and looked-up address; a
// query left unanswered by one case must not fit the answer of another.
TEST_F(DnsAnswerCaptureTest, OnlyAnAwaitedAnswerNamesItsAddress) {
  // The first flag marks a packet that leaves this host, the second one that was seen on the
  // loopback interface.
  const Way out{true, false};
  const Way in{false, false};
  const Way inOnLoopback{false, true};
  const auto answer = [](const std::string& name, const std::string& address, std::uint16_t id) {
    return dnsResponse(name, {DnsRecord{name, 1, 300, address}}, 0x8180, id);
  };
  struct Case {
    const char* what;
    // Handed over in this order; a query has to come before its answer for the pair to match.
    std::vector<std::pair<std::vector<std::uint8_t>, Way>> packets;
    std::string address;
    bool named;
  };
  const std::vector<Case> cases = {
      {"an answer to the query that left for the server",
       {{udp("192.168.1.2", 40000, "10.0.0.53", 53, dnsQuery("a.test", 11)), out},
        {udp("10.0.0.53", 53, "192.168.1.2", 40000, answer("a.test", "192.0.2.1", 11)), in}},
       "192.0.2.1",
       true},
      {"the local resolver's answer over the loopback interface",
       {{udp("127.0.0.1", 40001, "127.0.0.53", 53, dnsQuery("b.test", 12)), out},
        {udp("127.0.0.53", 53, "127.0.0.1", 40001, answer("b.test", "192.0.2.2", 12)),
         inOnLoopback}},
       "192.0.2.2",
       true},
      {"no query seen",
       {{udp("10.0.0.53", 53, "192.168.1.2", 40002, answer("c.test", "192.0.2.3", 13)), in}},
       "192.0.2.3",
       false},
      {"another id",
       {{udp("192.168.1.2", 40003, "10.0.0.53", 53, dnsQuery("d.test", 14)), out},
        {udp("10.0.0.53", 53, "192.168.1.2", 40003, answer("d.test", "192.0.2.4", 15)), in}},
       "192.0.2.4",
       false},
      {"another port",
       {{udp("192.168.1.2", 40004, "10.0.0.53", 53, dnsQuery("e.test", 16)), out},
        {udp("10.0.0.53", 53, "192.168.1.2", 40005, answer("e.test", "192.0.2.5", 16)), in}},
       "192.0.2.5",
       false},
      {"the query went to a server that is not configured",
       {{udp("192.168.1.2", 40006, "10.0.0.54", 53, dnsQuery("f.test", 17)), out},
        {udp("10.0.0.54", 53, "192.168.1.2", 40006, answer("f.test", "192.0.2.6", 17)), in}},
       "192.0.2.6",
       false},
      {"the server's address, sent from this host over the loopback interface",
       {{udp("127.0.0.1", 40007, "10.0.0.53", 53, dnsQuery("g.test", 18)), out},
        {udp("10.0.0.53", 53, "127.0.0.53", 40007, answer("g.test", "192.0.2.7", 18)),
         inOnLoopback}},
       "192.0.2.7",
       false},
      {"a second answer to one query",
       {{udp("192.168.1.2", 40008, "10.0.0.53", 53, dnsQuery("h.test", 19)), out},
        {udp("10.0.0.53", 53, "192.168.1.2", 40008, answer("h.test", "192.0.2.8", 19)), in},
        {udp("10.0.0.53", 53, "192.168.1.2", 40008, answer("h.test", "192.0.2.9", 19)), in}},
       "192.0.2.9",
       false},
  };
  for (const Case& c : cases) {
    for (const auto& [packet, way] : c.packets) capture_.handlePacket(packet, way);
    // Looked up after the case's last packet, so the result reflects the whole exchange.
    EXPECT_EQ(nameFor(c.address).has_value(), c.named) << c.what;
  }
}

}  // namespace
}  // namespace tarn::platform::ne
