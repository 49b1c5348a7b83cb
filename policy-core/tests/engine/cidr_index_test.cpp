#include "engine/cidr_index.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/network.h"
#include "precedence/precedence.h"

namespace tarn::policy {
namespace {

// Whether `ip` lies in `block`, bit by bit.
bool in_block(const IpAddress& ip, const HostPattern::Cidr& block) {
  if (ip.family() != block.address.family()) return false;
  for (unsigned bit = 0; bit < block.prefix; ++bit) {
    const auto byte = bit / 8;
    const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((ip.bytes()[byte] & mask) != (block.address.bytes()[byte] & mask)) return false;
  }
  return true;
}

// Every block rule tested in turn, as a list would: the highest priority wins, deny wins ties.
Decision reference(const std::vector<NetworkRule>& rules, std::string_view host, std::uint16_t port,
                   Direction direction) {
  if (host.find(':') != std::string_view::npos && host.find('%') != std::string_view::npos) {
    host = host.substr(0, host.rfind('%'));
  }
  const auto ip = IpAddress::parse(host);
  if (!ip) return Decision::Unknown;
  const auto mapped = ip->to_ipv4_mapped();
  bool found = false;
  std::int32_t best_priority = 0;
  Action best_action = Action::Allow;
  for (const auto& rule : rules) {
    const auto* block = rule.host.as_cidr();
    if (block == nullptr) continue;
    if (!in_block(*ip, *block) && !(mapped && in_block(*mapped, *block))) continue;
    if (rule.direction && *rule.direction != direction) continue;
    const auto& ports = rule.ports.list();
    if (!rule.ports.is_all() && std::find(ports.begin(), ports.end(), port) == ports.end()) {
      continue;
    }
    const std::int32_t priority = network_rule_precedence(rule, RuleSource::root());
    if (!found || outranks(priority, rule.action, best_priority, best_action)) {
      found = true;
      best_priority = priority;
      best_action = rule.action;
    }
  }
  return found ? decision_of(best_action) : Decision::Unknown;
}

IpAddress random_address(std::mt19937& random, bool v4) {
  std::array<std::uint8_t, 16> bytes{};
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  if (v4) return IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  return IpAddress::v6(bytes);
}

// `base` with some of its low bits changed, so that it stays in some blocks and leaves others.
IpAddress near(std::mt19937& random, const IpAddress& base) {
  auto bytes = base.bytes();
  const unsigned width = base.max_prefix();
  const unsigned flips = random() % 3;
  for (unsigned f = 0; f < flips; ++f) {
    const unsigned bit = width - 1 - random() % std::min(width, 40u);
    bytes[bit / 8] ^= static_cast<std::uint8_t>(0x80u >> (bit % 8));
  }
  if (base.is_v4()) return IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  return IpAddress::v6(bytes);
}

NetworkRule block_rule(std::mt19937& random, const IpAddress& address) {
  NetworkRule rule;
  // Few distinct lengths near the full width, so that blocks nest and share tables.
  const unsigned width = address.max_prefix();
  const unsigned prefix = random() % 4 == 0 ? random() % (width + 1) : width - random() % 12;
  rule.host = HostPattern::cidr(address, static_cast<std::uint8_t>(prefix));
  rule.action = random() % 2 ? Action::Allow : Action::Deny;
  switch (random() % 4) {
    case 0:
      rule.ports = Ports::from_vec({443});
      break;
    case 1:
      rule.ports = Ports::from_vec({22, 80});
      break;
    default:
      break;
  }
  if (random() % 3 == 0) rule.direction = random() % 2 ? Direction::Outbound : Direction::Inbound;
  // Explicit precedences in a small range make ties between blocks of different lengths.
  if (random() % 3 == 0) rule.precedence = static_cast<std::int32_t>(random() % 8) + 60;
  return rule;
}

// The block table must answer exactly as testing every block in turn, for both families,
// IPv4-mapped addresses and zones, ports, directions and explicit precedences.
TEST(CidrIndex, AgreesWithTestingEveryBlock) {
  std::mt19937 random(20261214);
  for (int round = 0; round < 20; ++round) {
    std::vector<IpAddress> bases;
    for (int i = 0; i < 12; ++i) bases.push_back(random_address(random, i % 2 == 0));
    bases.push_back(*IpAddress::parse("10.1.2.3"));
    bases.push_back(*IpAddress::parse("::ffff:10.1.2.3"));
    bases.push_back(*IpAddress::parse("fe80::1"));

    std::vector<NetworkRule> rules;
    for (int i = 0; i < 150; ++i) {
      rules.push_back(block_rule(random, near(random, bases[random() % bases.size()])));
    }
    const NetworkTrie trie(rules);

    for (int q = 0; q < 400; ++q) {
      const IpAddress ip = near(random, bases[random() % bases.size()]);
      std::string host = ip.to_string();
      if (ip.is_v4() && q % 5 == 0) host = "::ffff:" + host;
      if (ip.is_v6() && q % 7 == 0) host += "%eth0";
      const std::uint16_t port = std::array<std::uint16_t, 3>{22, 80, 443}[random() % 3];
      const Direction direction = q % 2 ? Direction::Outbound : Direction::Inbound;
      ASSERT_EQ(to_string(trie.evaluate(host, port, direction)),
                to_string(reference(rules, host, port, direction)))
          << "round " << round << " host " << host << " port " << port;
    }
  }
}

// Blocks of every length, 0 and the full width included, in both families.
TEST(CidrIndex, EveryPrefixLength) {
  struct Case {
    const char* block;
    const char* inside;
    const char* outside;  // nullptr: every address of the family is inside
  };
  const Case cases[] = {
      {"0.0.0.0/0", "255.255.255.255", nullptr},
      {"128.0.0.0/1", "200.1.1.1", "127.255.255.255"},
      {"10.0.0.0/8", "10.255.0.1", "11.0.0.0"},
      {"10.1.2.3/31", "10.1.2.2", "10.1.2.4"},
      {"10.1.2.3/32", "10.1.2.3", "10.1.2.2"},
      {"::/0", "ffff::1", nullptr},
      {"8000::/1", "ff00::", "7fff::"},
      {"2001:db8::/63", "2001:db8:0:1::5", "2001:db8:0:2::"},
      {"2001:db8::/64", "2001:db8::ffff:0:0:1", "2001:db8:0:1::"},
      {"2001:db8::/65", "2001:db8::7fff:0:0:1", "2001:db8::8000:0:0:0"},
      {"2001:db8::1/127", "2001:db8::", "2001:db8::2"},
      {"2001:db8::1/128", "2001:db8::1", "2001:db8::"},
  };
  for (const auto& c : cases) {
    NetworkRule rule;
    rule.host = *HostPattern::from_str(c.block);
    const NetworkTrie trie(std::vector<NetworkRule>{rule});
    EXPECT_EQ(trie.evaluate(c.inside, 80, Direction::Outbound), Decision::Allow) << c.block;
    if (c.outside != nullptr) {
      EXPECT_EQ(trie.evaluate(c.outside, 80, Direction::Outbound), Decision::Unknown) << c.block;
    }
  }
}

struct PlainRule {
  std::int32_t priority = 0;
  Action action = Action::Allow;
};

// A question walks the blocks on its address's path only: unrelated blocks cost about log2 of
// their count, blocks nested at every length one node each; never one per block or per length.
TEST(CidrIndex, QuestionVisitsOnlyItsPath) {
  std::mt19937 random(7);
  CidrIndex<PlainRule> index;
  std::vector<IpAddress> inside;
  for (int i = 0; i < 10000; ++i) {
    const bool v4 = i % 2 == 0;
    const IpAddress address = random_address(random, v4);
    const unsigned prefix = v4 ? 8 + random() % 25 : 16 + random() % 113;
    index.insert(address, prefix, PlainRule{});
    inside.push_back(address);
  }
  for (const auto& ip : inside) EXPECT_LE(index.nodes_on_path(ip), 48u) << ip.to_string();
  for (int q = 0; q < 1000; ++q) {
    const IpAddress ip = random_address(random, q % 2 == 0);
    EXPECT_LE(index.nodes_on_path(ip), 48u) << ip.to_string();
  }

  CidrIndex<PlainRule> nested;
  const IpAddress v6 = *IpAddress::parse("2001:db8::1");
  const IpAddress v4 = *IpAddress::parse("10.0.0.1");
  for (unsigned prefix = 0; prefix <= 128; ++prefix) nested.insert(v6, prefix, PlainRule{});
  for (unsigned prefix = 0; prefix <= 32; ++prefix) nested.insert(v4, prefix, PlainRule{});
  EXPECT_EQ(nested.nodes_on_path(v6), 129u);
  EXPECT_EQ(nested.nodes_on_path(v4), 33u);
  std::size_t offered = 0;
  nested.find(
      v6, [](std::int32_t, Action) { return true; }, [](const PlainRule&) { return true; },
      [&](const PlainRule&) { ++offered; });
  EXPECT_EQ(offered, 129u);
}

}  // namespace
}  // namespace tarn::policy
